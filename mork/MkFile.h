// Files of the engine: the common base (MkFile), a file over a C stdio stream (MkStdioFile), a
// buffered file over another file (MkStream), and the write cursor over a growable byte buffer
// that the parser gathers names and values with (MkSink, MkSpool).
//
// Positions are 32-bit: a file or position beyond 2^31 - 1 bytes is refused with an error, never
// wrapped. Every failure of the C library is reported with its strerror text.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "mork/MkAtom.h"
#include "mork/MkObject.h"

inline constexpr uint32_t kMkFile_MaxPosition = 0x7FFFFFFF;

class MkFile : public MkObject, public IMorkFile {
 public:
  MkFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap);
  ~MkFile() override;
  void CloseNode(MkEnv* ev) override;
  void CloseFile(MkEnv* ev);

  // A read-only ("rb") or writable ("rb+") file on an existing path.
  static MkFile* OpenOldFile(MkEnv* ev, IMorkHeap* heap, const char* path, bool frozen);
  // A new, empty file ("wb+").
  static MkFile* CreateNewFile(MkEnv* ev, IMorkHeap* heap, const char* path);

  virtual uint32_t Length(MkEnv* ev);
  void NewFileDownError(MkEnv* ev);
  void SetFileName(MkEnv* ev, const char* name);
  bool FileFrozen() const { return mFile_Frozen == 'F'; }
  bool FileActive() const { return mFile_Active == 'A'; }
  bool FileIoOpen() const { return mFile_IoOpen == 'O'; }

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  MkResult Eof(IMorkEnv* mev, uint32_t* outPos) override;
  MkResult Get(IMorkEnv* mev, void* buf, uint32_t size, uint32_t pos, uint32_t* outCount) override;
  MkResult Put(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t pos, uint32_t* outCount) override;
  MkResult Path(IMorkEnv* mev, MkYarn* outFilePath) override;
  MkResult GetDelegate(IMorkEnv* mev, IMorkFile** acqFile) override;

  uint8_t mFile_Frozen = 0;
  uint8_t mFile_DoTrace = 0;
  uint8_t mFile_IoOpen = 0;
  uint8_t mFile_Active = 0;
  IMorkHeap* mFile_SlotHeap = nullptr;
  char* mFile_Name = nullptr;
  IMorkFile* mFile_Delegate = nullptr;

 protected:
  // Whether the file is open (or closing, with `acceptClosing`) and active; false with the error
  // when it is not.
  bool OpenAndActive(MkEnv* ev, bool acceptClosing);
};

class MkStdioFile : public MkFile {
 public:
  MkStdioFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap, const char* path, const char* mode);
  // Adopts a caller's C stream; it is closed with the file only when mFile_IoOpen is set to 'O'.
  MkStdioFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap, FILE* stream, const char* name,
              bool frozen);
  ~MkStdioFile() override;
  void CloseNode(MkEnv* ev) override;
  void CloseStdioFile(MkEnv* ev);
  void OpenStdio(MkEnv* ev, const char* path, const char* mode);
  void CloseStdio(MkEnv* ev);

  uint32_t Length(MkEnv* ev) override;
  MkResult Tell(IMorkEnv* mev, uint32_t* outPos) override;
  MkResult Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) override;
  MkResult Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) override;
  MkResult Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) override;
  MkResult Flush(IMorkEnv* mev) override;
  MkResult DelegateTo(IMorkEnv* mev, IMorkFile* file) override;
  MkResult FinishRewrite(IMorkEnv* mev) override;
  MkResult BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) override;

  FILE* mStdioFile_File = nullptr;

 protected:
  // The length of a frozen stream of memory (one without a descriptor, which nothing but this file
  // could write), found at the first ask; the stream it was found for, null when none.
  FILE* mStdioFile_MeasuredStream = nullptr;
  uint32_t mStdioFile_MeasuredLength = 0;
  // Checks open and active; nil and the error when the operation cannot run on the stream.
  bool CanUse(MkEnv* ev, bool acceptClosing);
  void NewStdioError(MkEnv* ev);
  // Makes the rewrite file of a regular file: a new file beside it (see MkRewriteFile).
  MkResult BeginRewriteBeside(MkEnv* ev, IMorkHeap* heap, const struct stat& original, IMorkFile** acqBud);

  friend class MkRewriteFile;
};

// A frozen file over bytes in memory that it holds (a small file read whole): read without a C
// stream. It is never written, delegated or rewritten: each of those is an error ("file frozen").
class MkMemoryFile : public MkFile {
 public:
  MkMemoryFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap, std::vector<char> bytes,
               const char* name);
  ~MkMemoryFile() override;
  void CloseNode(MkEnv* ev) override;

  uint32_t Length(MkEnv* ev) override;
  MkResult Tell(IMorkEnv* mev, uint32_t* outPos) override;
  MkResult Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) override;
  MkResult Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) override;
  MkResult Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) override;
  MkResult Flush(IMorkEnv* mev) override;
  MkResult DelegateTo(IMorkEnv* mev, IMorkFile* file) override;
  MkResult FinishRewrite(IMorkEnv* mev) override;
  MkResult BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) override;

 private:
  // Checks open and active; false with the error when the file cannot be read.
  bool CanUse(MkEnv* ev, bool acceptClosing);

  std::vector<char> mMemoryFile_Bytes;
  uint32_t mMemoryFile_Pos = 0;
};

// The rewrite file of a stdio file on a regular file. A rewrite never empties the file it
// replaces: the new content goes to a new file in the same folder, made with the original's
// permissions and owner, which FinishRewrite makes durable and renames over the original (through a
// symbolic link to the file it names) and whose stream the original file then adopts. Closed
// unfinished (a write failed, the job was cancelled) the new file is removed, so the original stays
// whole; a process that stops half-way leaves the original whole and at most the new file beside it.
class MkRewriteFile : public MkStdioFile {
 public:
  // `stream` is the new file's, owned from here on; `tempPath` names it and `finalPath` is where it
  // goes when finished.
  MkRewriteFile(MkEnv* ev, IMorkHeap* heap, MkStdioFile* original, FILE* stream, const char* tempPath,
                const char* finalPath);
  ~MkRewriteFile() override;
  void CloseNode(MkEnv* ev) override;
  void CloseRewriteFile(MkEnv* ev);

  MkResult FinishRewrite(IMorkEnv* mev) override;

  MkStdioFile* mRewrite_Original = nullptr;  // one reference until the rewrite is finished
  char* mRewrite_FinalPath = nullptr;        // in the slot heap
};

class MkStream : public MkFile {
 public:
  MkStream(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkFile* contentFile, uint32_t bufferSize, bool frozen);
  ~MkStream() override;
  void CloseNode(MkEnv* ev) override;
  void CloseStream(MkEnv* ev);

  // The next byte, or -1 at the end of the input or on an error.
  int Getc(MkEnv* ev) { return mStream_At < mStream_ReadEnd ? *mStream_At++ : FillGetc(ev); }
  // Puts a byte back one place before the cursor (never before the buffer's start).
  void Ungetc(int c) {
    if (mStream_At > mStream_Buf && c > 0) *--mStream_At = uint8_t(c);
  }
  int FillGetc(MkEnv* ev);
  void Putc(MkEnv* ev, int c) {
    mStream_Dirty = 1;
    if (mStream_At < mStream_WriteEnd) {
      *mStream_At++ = uint8_t(c);
    } else {
      SpillPutc(ev, c);
    }
  }
  void SpillPutc(MkEnv* ev, int c);
  uint32_t PutLineBreak(MkEnv* ev);
  uint32_t PutString(MkEnv* ev, const char* text);
  uint32_t PutStringThenNewline(MkEnv* ev, const char* text);
  uint32_t PutByteThenNewline(MkEnv* ev, int c);
  uint32_t PutIndent(MkEnv* ev, uint32_t depth);
  void PutBytes(MkEnv* ev, const void* bytes, uint32_t size);
  void SpillBuf(MkEnv* ev);

  uint32_t Length(MkEnv* ev) override;
  MkResult Tell(IMorkEnv* mev, uint32_t* outPos) override;
  // A position whose byte is already buffered moves the cursor only; any other refills the buffer.
  MkResult Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) override;
  MkResult Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) override;
  MkResult Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) override;
  MkResult Flush(IMorkEnv* mev) override;
  MkResult DelegateTo(IMorkEnv* mev, IMorkFile* file) override;
  MkResult FinishRewrite(IMorkEnv* mev) override;
  MkResult BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) override;

  static constexpr uint32_t kMinBufSize = 512;
  static constexpr uint32_t kMaxBufSize = 1u << 20;  // a big file is read in few large blocks

  uint8_t* mStream_At = nullptr;
  uint8_t* mStream_ReadEnd = nullptr;
  uint8_t* mStream_WriteEnd = nullptr;
  IMorkFile* mStream_ContentFile = nullptr;
  uint8_t* mStream_Buf = nullptr;
  uint32_t mStream_BufSize = 0;
  uint32_t mStream_BufPos = 0;
  uint8_t mStream_Dirty = 0;
  uint8_t mStream_HitEof = 0;

 private:
  bool CanUse(MkEnv* ev, bool acceptClosing);
  bool CursorInBuffer(MkEnv* ev, const uint8_t* end);
};

// A write cursor with a spill operation for when it reaches its end.
class MkSink {
 public:
  virtual ~MkSink() = default;
  virtual void FlushSink(MkEnv* ev) = 0;
  virtual void SpillPutc(MkEnv* ev, int c) = 0;
  void Putc(MkEnv* ev, int c) {
    if (mSink_At < mSink_End) {
      *mSink_At++ = uint8_t(c);
    } else {
      SpillPutc(ev, c);
    }
  }

  uint8_t* mSink_At = nullptr;
  uint8_t* mSink_End = nullptr;
};

// A sink over a coil, which grows geometrically as bytes are put, up to a limit beyond which a
// put is refused with an error (a hostile file cannot ask for unbounded memory).
class MkSpool : public MkSink {
 public:
  MkSpool(MkEnv* ev, MkCoil* coil);
  ~MkSpool() override;
  void FlushSink(MkEnv* ev) override;
  void SpillPutc(MkEnv* ev, int c) override;
  bool Seek(MkEnv* ev, uint32_t pos);
  // Puts bytes as Putc would, copying as many as fit at a time.
  void PutBytes(MkEnv* ev, const uint8_t* bytes, uint32_t size);

  static constexpr uint32_t kMaxSize = 256u << 20;  // the largest name or value gathered

  MkCoil* mSpool_Coil = nullptr;
};
