/*
 * Gives Mork content one file interface over bytes in memory, a stdio stream, or a buffered stream
 * laid on another file, and adds a spool that gathers bytes in a growing coil. Get and Put are a
 * Seek followed by a Read or Write, so they move the file's position. A rewrite starts at
 * BeginRewrite, which hands out a file to write to, and ends at FinishRewrite, which makes that
 * content the original's. Errors gather in the MkEnv, which is tested between steps. A stream sink
 * and a spool must be flushed before their target is read or they are closed.
 */
#include "mork/MkFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"

namespace {

const MkInterfaceEntry kFileInterfaces[] = {
    {&kIID_IMorkFile, &MkFaceOf<MkFile, IMorkFile>},
    {nullptr, nullptr},
};

void TooFarError(MkEnv* ev) { ev->NewError("file position beyond 32 bits"); }

// Makes a rename in the folder of `path` durable; a folder that cannot be synced is left as it is.
void SyncFolderOf(const char* path) {
  // The folder is what precedes the last slash: "/a/b" gives "/a", "/b" gives "/", and a bare "b"
  // gives ".". The root needs its own case because cutting at position 0 would leave an empty
  // path.
  const std::string text = path;
  const size_t slash = text.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ----- file base -----

MkFile::MkFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap) : MkObject(ev, usage, heap, 0, nullptr) {
  // Without a slot heap there is nowhere to keep the file's name, so construction stops with an
  // error. The class tag is set only on the good path, which leaves a failed file untagged.
  if (!slotHeap) {
    ev->NilPointerError();
    return;
  }
  mFile_SlotHeap = slotHeap;
  if (ev->Good()) mNode_ClassTag = MkTag_kFile;
}

// The name must be gone by now. CloseFile frees it, and the derived destructors call their own
// close for a node that is still open, since a virtual call from this destructor would no longer
// reach them.
MkFile::~MkFile() { MORK_ASSERT(mFile_Name == 0); }

// Closes once: a node that is closing or shut already is left alone. The closing mark is set
// before the work, so methods that accept a closing node still run while those that do not refuse.
void MkFile::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseFile(ev);
  MarkShut();
}

// Shared last step of closing for the derived files. The name is freed before mFile_SlotHeap is
// cleared, because that heap is the one it came from. ev may be nil here, so it is tested before
// an error is reported.
void MkFile::CloseFile(MkEnv* ev) {
  mFile_Frozen = mFile_DoTrace = mFile_IoOpen = mFile_Active = 0;
  if (mFile_Name) {
    if (mFile_SlotHeap) {
      mFile_SlotHeap->Free(ev, mFile_Name);
    } else if (ev) {
      ev->NewError("nil mFile_SlotHeap");
    }
    mFile_Name = nullptr;
  }
  mFile_SlotHeap = nullptr;
  if (mFile_Delegate) mFile_Delegate->Release();
  mFile_Delegate = nullptr;
  CloseObject(ev);
}

void MkFile::SetFileName(MkEnv* ev, const char* name) {
  if (!mFile_SlotHeap) {
    ev->NewError("nil mFile_SlotHeap");
    return;
  }
  // The copy is made before the old name is freed, so passing the file's own current name works. A
  // nil name leaves the file without one.
  char* copy = name ? ev->CopyString(mFile_SlotHeap, name) : nullptr;
  if (mFile_Name) mFile_SlotHeap->Free(ev, mFile_Name);
  mFile_Name = copy;
}

// Turns a refused call into the first reason that holds: closed, then inactive, then frozen.
// Callers use it after their own test has failed, so the last branch covers a cause outside these
// three.
void MkFile::NewFileDownError(MkEnv* ev) {
  if (!IsOpenNode()) {
    ev->NewError("file not open");
  } else if (!FileActive()) {
    ev->NewError("file not active");
  } else if (FileFrozen()) {
    ev->NewError("file frozen");
  } else {
    ev->NewError("unknown file problem");
  }
}

uint32_t MkFile::Length(MkEnv*) { return 0; }

// The common gate for memory and stdio files. acceptClosing lets Seek and Flush work while the
// node is being closed; reads, writes and measurements pass false and need a fully open node.
bool MkFile::OpenAndActive(MkEnv* ev, bool acceptClosing) {
  const bool open =
      IsNode() && (mNode_AccessState == MkAccess_kOpen || (acceptClosing && mNode_AccessState == MkAccess_kClosing));
  if (!open) {
    ev->NewError("file not open");
  } else if (!FileActive()) {
    ev->NewError("file not active");
  } else {
    return true;
  }
  return false;
}

MkFile* MkFile::OpenOldFile(MkEnv* ev, IMorkHeap* heap, const char* path, bool frozen) {
  if (!heap || !path) {
    ev->NilPointerError();
    return nullptr;
  }
  void* block = MkNode::MakeNew(sizeof(MkStdioFile), heap, ev);
  if (!block) return nullptr;
  MkStdioFile* file = new (block) MkStdioFile(ev, MkUsage_kHeap, heap, heap, path, frozen ? "rb" : "rb+");
  // Must follow the constructor: OpenStdio marks any mode that begins with 'r' as frozen, which
  // includes "rb+". This line gives an updatable old file its write permission back. The file is
  // returned even when opening failed, so the caller has to test ev.
  file->mFile_Frozen = frozen ? 'F' : 0;
  return file;
}

MkFile* MkFile::CreateNewFile(MkEnv* ev, IMorkHeap* heap, const char* path) {
  if (!heap || !path) {
    ev->NilPointerError();
    return nullptr;
  }
  void* block = MkNode::MakeNew(sizeof(MkStdioFile), heap, ev);
  if (!block) return nullptr;
  // Mode "wb+" empties an existing file at once, and as it begins with 'w', OpenStdio leaves the
  // new file unfrozen.
  return new (block) MkStdioFile(ev, MkUsage_kHeap, heap, heap, path, "wb+");
}

MkResult MkFile::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kFileInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

// Works for each kind of file through the virtual Length. If measuring leaves an error in ev, the
// position handed out is 0.
MkResult MkFile::Eof(IMorkEnv* mev, uint32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  const uint32_t length = Length(ev);
  if (outPos) *outPos = ev->Good() ? length : 0;
  return ev->mEnv_ErrorCode;
}

MkResult MkFile::Get(IMorkEnv* mev, void* buf, uint32_t size, uint32_t pos, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // The guard spans the nested Seek and Read, which both enter through FromMkEnv again. The test
  // between them keeps a failed Seek from reading at the old position; *outCount is then left
  // untouched, so callers set it to zero beforehand.
  MkEnv::NoAutoClear inner(ev);
  uint32_t at = 0;
  Seek(ev, pos, &at);
  if (ev->Good()) Read(ev, buf, size, outCount);
  return ev->mEnv_ErrorCode;
}

MkResult MkFile::Put(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t pos, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  // Cleared first, so a failed Seek reports that nothing was written.
  if (outCount) *outCount = 0;
  uint32_t at = 0;
  Seek(ev, pos, &at);
  if (ev->Good()) Write(ev, buf, size, outCount);
  return ev->mEnv_ErrorCode;
}

MkResult MkFile::Path(IMorkEnv* mev, MkYarn* outFilePath) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (outFilePath) {
    outFilePath->mYarn_Fill = 0;
    ev->StringToYarn(mFile_Name, outFilePath);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkFile::GetDelegate(IMorkEnv* mev, IMorkFile** acqFile) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // The reference is taken for the caller before the pointer is handed over; with no place to put
  // it, it is dropped again and the count ends as it began.
  if (mFile_Delegate) mFile_Delegate->AddRef();
  if (acqFile) {
    *acqFile = mFile_Delegate;
  } else if (mFile_Delegate) {
    mFile_Delegate->Release();
  }
  return ev->mEnv_ErrorCode;
}

// ----- memory file -----

MkMemoryFile::MkMemoryFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap, std::vector<char> bytes,
                           const char* name)
    : MkFile(ev, usage, heap, slotHeap), mMemoryFile_Bytes(std::move(bytes)) {
  if (ev->Bad()) return;
  if (!IsOpenNode()) {
    // The size is checked once here, so Length and Read can narrow it to 32 bits without losing
    // anything. A file that is refused never becomes active, and CanUse then turns its calls away.
    ev->NewError("file not open");
  } else if (mMemoryFile_Bytes.size() > kMkFile_MaxPosition) {
    ev->NewError("file too large for 32-bit positions");
  } else {
    SetFileName(ev, name);
    mFile_Active = 'A';
    // A memory file is frozen for good: Write, DelegateTo and both rewrite calls end in an error.
    mFile_Frozen = 'F';
  }
}

MkMemoryFile::~MkMemoryFile() {
  if (IsOpenNode()) CloseFile(mObject_Env);
}

void MkMemoryFile::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  mFile_Active = 0;
  CloseFile(ev);
  MarkShut();
}

bool MkMemoryFile::CanUse(MkEnv* ev, bool acceptClosing) { return OpenAndActive(ev, acceptClosing); }

uint32_t MkMemoryFile::Length(MkEnv* ev) {
  MkEnv::NoAutoClear inner(ev);
  return CanUse(ev, false) ? uint32_t(mMemoryFile_Bytes.size()) : 0;
}

MkResult MkMemoryFile::Tell(IMorkEnv* mev, uint32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  const bool usable = CanUse(ev, false);
  if (outPos) *outPos = usable ? mMemoryFile_Pos : 0;
  return ev->mEnv_ErrorCode;
}

MkResult MkMemoryFile::Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (CanUse(ev, true)) {
    if (pos > kMkFile_MaxPosition) {
      TooFarError(ev);
    } else {
      // As a stream's: a position past the end reads nothing.
      mMemoryFile_Pos = pos;
      if (outPos) *outPos = pos;
    }
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkMemoryFile::Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  uint32_t count = 0;
  if (CanUse(ev, false)) {
    const size_t length = mMemoryFile_Bytes.size();
    // Clips the request to what is left: with 12 bytes, position 10 and size 5, the count is 2. A
    // position at or past the end gives 0 without an error, and the test before the subtraction
    // keeps it from wrapping.
    if (mMemoryFile_Pos < length) count = uint32_t(std::min<size_t>(size, length - mMemoryFile_Pos));
    if (count) std::memcpy(buf, mMemoryFile_Bytes.data() + mMemoryFile_Pos, count);
    mMemoryFile_Pos += count;
  }
  if (outCount) *outCount = count;
  return ev->mEnv_ErrorCode;
}

MkResult MkMemoryFile::Write(IMorkEnv* mev, const void*, uint32_t, uint32_t* outCount) {
  if (outCount) *outCount = 0;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (CanUse(ev, false)) ev->NewError("file frozen");
  return ev->mEnv_ErrorCode;
}

MkResult MkMemoryFile::Flush(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  CanUse(ev, true);
  return ev->mEnv_ErrorCode;
}

MkResult MkMemoryFile::DelegateTo(IMorkEnv* mev, IMorkFile*) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  ev->NewError("file frozen");
  return ev->mEnv_ErrorCode;
}

// Goes through DelegateTo only for its "file frozen" error; nothing is delegated. BeginRewrite
// does the same, after setting the caller's pointer to nil.
MkResult MkMemoryFile::FinishRewrite(IMorkEnv* mev) { return DelegateTo(mev, nullptr); }

MkResult MkMemoryFile::BeginRewrite(IMorkEnv* mev, IMorkHeap*, IMorkFile** acqBud) {
  if (!acqBud) return kMkResult_NilOut;
  *acqBud = nullptr;
  return DelegateTo(mev, nullptr);
}

// ----- stdio file -----

MkStdioFile::MkStdioFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap, const char* path,
                         const char* mode)
    : MkFile(ev, usage, heap, slotHeap) {
  if (ev->Good()) OpenStdio(ev, path, mode);
}

MkStdioFile::MkStdioFile(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkHeap* slotHeap, FILE* stream, const char* name,
                         bool frozen)
    : MkFile(ev, usage, heap, slotHeap) {
  if (ev->Bad()) return;
  if (!IsOpenNode()) {
    ev->NewError("file not open");
  } else if (FileActive()) {
    ev->NewError("file already active");
  } else if (!stream) {
    ev->NilPointerError();
  } else {
    // The stream is borrowed: with mFile_IoOpen at 0, CloseStdio and DelegateTo leave it for its
    // owner to close. A caller that wants to give the stream away has to set the flag itself, as
    // MkRewriteFile does.
    mFile_IoOpen = 0;
    SetFileName(ev, name);
    mStdioFile_File = stream;
    mFile_Active = 'A';
    mFile_Frozen = frozen ? 'F' : 0;
  }
}

MkStdioFile::~MkStdioFile() {
  if (IsOpenNode()) CloseStdioFile(mObject_Env);
}

void MkStdioFile::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseStdioFile(ev);
  MarkShut();
}

// CloseStdio skips a borrowed stream, so the pointer is cleared here as well; otherwise it would
// outlast the close.
void MkStdioFile::CloseStdioFile(MkEnv* ev) {
  CloseStdio(ev);
  mStdioFile_File = nullptr;
  CloseFile(ev);
}

void MkStdioFile::NewStdioError(MkEnv* ev) {
  // Callers set errno to 0 before the stdio call, so a nonzero value here belongs to that call. A
  // stream can carry its error mark with errno still 0, and EIO then stands in for the missing
  // reason.
  if (errno == 0 && mStdioFile_File && std::ferror(mStdioFile_File)) errno = EIO;
  ev->NewError(errno ? std::strerror(errno) : "stdio failure");
}

void MkStdioFile::OpenStdio(MkEnv* ev, const char* path, const char* mode) {
  if (!IsOpenNode()) {
    ev->NewError("file not open");
    return;
  }
  if (FileActive()) {
    ev->NewError("file already active");
    return;
  }
  if (!path || !*path) {
    ev->NewError("no file name");
    return;
  }
  SetFileName(ev, path);
  errno = 0;
  FILE* stream = std::fopen(path, mode);
  if (!stream) {
    NewStdioError(ev);
    return;
  }
  mStdioFile_File = stream;
  // A new stream may get the address of one closed earlier, and Length knows its cached
  // measurement by that address alone. Forgetting it here keeps an old length from being taken for
  // the new stream's.
  mStdioFile_MeasuredStream = nullptr;
  mFile_IoOpen = 'O';
  mFile_Active = 'A';
  mFile_Frozen = mode[0] == 'r' ? 'F' : 0;
}

void MkStdioFile::CloseStdio(MkEnv* ev) {
  // Only an owned, active stream is closed, which also makes a second call harmless.
  if (!mStdioFile_File || !FileActive() || !FileIoOpen()) return;
  FILE* stream = mStdioFile_File;
  // The fields are cleared before fclose because the stream is gone afterwards even when fclose
  // fails. Its result still matters: buffered bytes are written at that moment, and a full disk
  // may show up only here.
  mStdioFile_File = nullptr;
  mFile_IoOpen = 0;
  mFile_Active = 0;
  errno = 0;
  if (std::fclose(stream) != 0 && ev) {
    ev->NewError(errno ? std::strerror(errno) : "fclose failed");
  }
}

// A file is usable with either its own stream or a delegate. The methods below therefore take a
// nil mStdioFile_File, once this test has passed, to mean that the call goes to mFile_Delegate.
bool MkStdioFile::CanUse(MkEnv* ev, bool acceptClosing) {
  if (!OpenAndActive(ev, acceptClosing)) return false;
  if (mStdioFile_File || mFile_Delegate) return true;
  ev->NewError("file missing io");
  return false;
}

uint32_t MkStdioFile::Length(MkEnv* ev) {
  MkEnv::NoAutoClear inner(ev);
  if (!CanUse(ev, false)) return 0;
  // With no stream of its own, the file is as long as its delegate, whose errors end up in the
  // same ev.
  if (!mStdioFile_File) {
    uint32_t length = 0;
    mFile_Delegate->Eof(ev, &length);
    return length;
  }
  errno = 0;
  // A frozen file writes nothing, so its stream holds nothing unwritten: its size is the system's,
  // asked without moving the stream (a seek to the end and back would throw its buffer away and
  // read it again).
  struct stat status;
  if (FileFrozen() && ::fstat(::fileno(mStdioFile_File), &status) == 0 && S_ISREG(status.st_mode)) {
    if (uint64_t(status.st_size) > kMkFile_MaxPosition) {
      ev->NewError("file too large for 32-bit positions");
      return 0;
    }
    return uint32_t(status.st_size);
  }
  // A frozen stream of memory keeps the length it had: it is measured once (each measure seeks to
  // the end and back).
  const bool memory = FileFrozen() && ::fileno(mStdioFile_File) < 0;
  // The cache holds only for a frozen stream without a descriptor, and only while the same stream
  // is in place.
  if (memory && mStdioFile_MeasuredStream == mStdioFile_File) return mStdioFile_MeasuredLength;
  // A writable file is measured through the stream, since bytes still in its buffer would be
  // missing from the system's size. The position is noted first and restored after, so the
  // caller's next Read or Write goes on where it was.
  const long here = std::ftell(mStdioFile_File);
  if (here < 0 || std::fseek(mStdioFile_File, 0, SEEK_END) != 0) {
    NewStdioError(ev);
    return 0;
  }
  const long end = std::ftell(mStdioFile_File);
  if (end < 0 || std::fseek(mStdioFile_File, here, SEEK_SET) != 0) {
    NewStdioError(ev);
    return 0;
  }
  if (uint64_t(end) > kMkFile_MaxPosition) {
    ev->NewError("file too large for 32-bit positions");
    return 0;
  }
  if (memory) {
    mStdioFile_MeasuredStream = mStdioFile_File;
    mStdioFile_MeasuredLength = uint32_t(end);
  }
  return uint32_t(end);
}

MkResult MkStdioFile::Tell(IMorkEnv* mev, uint32_t* outPos) {
  // The position is asked from the stream rather than kept here, so Get, Put and Length need not
  // keep a second copy in step. A failure or a position beyond the limit reports 0.
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  uint32_t pos = 0;
  if (CanUse(ev, false)) {
    if (!mStdioFile_File) return mFile_Delegate->Tell(mev, outPos);
    errno = 0;
    const long at = std::ftell(mStdioFile_File);
    if (at < 0) {
      NewStdioError(ev);
    } else if (uint64_t(at) > kMkFile_MaxPosition) {
      TooFarError(ev);
    } else {
      pos = uint32_t(at);
    }
  }
  if (outPos) *outPos = pos;
  return ev->mEnv_ErrorCode;
}

MkResult MkStdioFile::Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (CanUse(ev, true)) {
    if (!mStdioFile_File) return mFile_Delegate->Seek(mev, pos, outPos);
    errno = 0;
    if (pos > kMkFile_MaxPosition) {
      TooFarError(ev);
    } else if (std::fseek(mStdioFile_File, long(pos), SEEK_SET) != 0) {
      NewStdioError(ev);
    } else if (outPos) {
      *outPos = pos;
    }
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStdioFile::Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  uint32_t count = 0;
  if (CanUse(ev, false)) {
    if (!mStdioFile_File) return mFile_Delegate->Read(mev, buf, size, outCount);
    errno = 0;
    count = uint32_t(std::fread(buf, 1, size, mStdioFile_File));
    // fread gives a short count both at the end and on failure, and only ferror tells them apart.
    if (count < size && std::ferror(mStdioFile_File)) NewStdioError(ev);  // a short count at the end is no error
  }
  if (outCount) *outCount = count;
  return ev->mEnv_ErrorCode;
}

// All or nothing in its report: a short write counts as 0 with an error in ev, though some bytes
// may have reached the stream. C asks for a seek or flush between reading and writing one update
// stream; Get and Put meet this by seeking first, and direct callers of Read and Write must see to
// it themselves.
MkResult MkStdioFile::Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  uint32_t count = 0;
  if (CanUse(ev, false)) {
    if (!mStdioFile_File) return mFile_Delegate->Write(mev, buf, size, outCount);
    if (FileFrozen()) {
      ev->NewError("file frozen");
    } else {
      errno = 0;
      const size_t written = std::fwrite(buf, 1, size, mStdioFile_File);
      // ferror stays set until it is cleared, so an earlier failure on this stream fails this
      // write too, even if all its bytes were taken.
      if (written < size || std::ferror(mStdioFile_File)) {
        NewStdioError(ev);
      } else {
        count = size;
      }
    }
  }
  if (outCount) *outCount = count;
  return ev->mEnv_ErrorCode;
}

MkResult MkStdioFile::Flush(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (CanUse(ev, true)) {
    if (!mStdioFile_File) return mFile_Delegate->Flush(mev);
    errno = 0;
    if (std::fflush(mStdioFile_File) != 0) NewStdioError(ev);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStdioFile::DelegateTo(IMorkEnv* mev, IMorkFile* file) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // Only an owned stream is closed; a borrowed one is merely let go. From here on the nil stream
  // sends each call to the delegate.
  if (mStdioFile_File && FileIoOpen()) {
    errno = 0;
    if (std::fclose(mStdioFile_File) != 0) NewStdioError(ev);
  }
  mStdioFile_File = nullptr;
  // The new file is counted before the old one is released, so delegating again to the same file
  // cannot destroy it in between. A nil file leaves this one with neither stream nor delegate, and
  // CanUse then refuses.
  if (file) file->AddRef();
  if (mFile_Delegate) mFile_Delegate->Release();
  mFile_Delegate = file;
  return ev->mEnv_ErrorCode;
}

// Covers the file that BeginRewrite reopened in place: its content was written straight to the
// target, so only the flush is left.
MkResult MkStdioFile::FinishRewrite(IMorkEnv* mev) { return Flush(mev); }

// Hands out the file that takes the new content, with one reference for the caller. For a regular
// file this is a separate MkRewriteFile and the original stays as it is until FinishRewrite;
// otherwise it is this file itself, reopened.
MkResult MkStdioFile::BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) {
  if (!acqBud) return kMkResult_NilOut;
  *acqBud = nullptr;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  if (!CanUse(ev, false)) return ev->mEnv_ErrorCode;
  // The delegate gets a nil heap and so falls back on its own slot heap.
  if (!mStdioFile_File) return mFile_Delegate->BeginRewrite(mev, nullptr, acqBud);
  if (!mFile_Name) {
    ev->NewError("nil mFile_Name");
    return ev->mEnv_ErrorCode;
  }
  // A regular file is rewritten beside itself and replaced when the rewrite is whole; anything else
  // (a device, a pipe) has no content to keep and is reopened empty.
  struct stat original {};
  const int fd = ::fileno(mStdioFile_File);
  if (fd >= 0 && ::fstat(fd, &original) == 0 && S_ISREG(original.st_mode)) {
    return BeginRewriteBeside(ev, heap ? heap : mFile_SlotHeap, original, acqBud);
  }
  // Closed before the name is opened again, so anything still buffered goes out first. If that
  // close fails, the reopening is skipped and its error is the one that stays.
  CloseStdio(ev);
  errno = 0;
  FILE* stream = ev->Good() ? std::fopen(mFile_Name, "wb+") : nullptr;
  if (!stream) {
    if (ev->Good()) NewStdioError(ev);
    return ev->mEnv_ErrorCode;
  }
  mStdioFile_File = stream;
  mStdioFile_MeasuredStream = nullptr;
  mFile_IoOpen = 'O';
  mFile_Active = 'A';
  mFile_Frozen = 0;
  // The file is its own bud here, so the caller's release of the bud must be matched by a
  // reference of its own.
  AddRef();
  *acqBud = this;
  return ev->mEnv_ErrorCode;
}

MkResult MkStdioFile::BeginRewriteBeside(MkEnv* ev, IMorkHeap* heap, const struct stat& original, IMorkFile** acqBud) {
  // Through a symbolic link the file it names is replaced and the link stays.
  char* resolved = ::realpath(mFile_Name, nullptr);
  const std::string finalPath = resolved ? resolved : mFile_Name;
  std::free(resolved);
  // The new file lies in the same folder because rename cannot cross from one file system to
  // another. mkostemp replaces the six X's in this very string, so tempPath afterwards holds the
  // name that was really created.
  std::string tempPath = finalPath + ".rewrite-XXXXXX";
  errno = 0;
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0) {
    NewStdioError(ev);
    return ev->mEnv_ErrorCode;
  }
  // The new file takes the original's permissions, and its owner where this process may give it.
  FILE* stream = ::fchmod(fd, original.st_mode & 07777) == 0 ? ::fdopen(fd, "wb+") : nullptr;
  if (!stream) {
    // The error is taken before close and unlink, which could change errno. The descriptor is
    // closed by hand since no stream took it over.
    NewStdioError(ev);
    ::close(fd);
    ::unlink(tempPath.c_str());
    return ev->mEnv_ErrorCode;
  }
  if ((original.st_uid != ::geteuid() || original.st_gid != ::getegid()) &&
      ::fchown(fd, original.st_uid, original.st_gid) != 0) {
    errno = 0;  // another user's file that this process may rewrite becomes its own
  }
  void* block = MkNode::MakeNew(sizeof(MkRewriteFile), heap, ev);
  if (!block) {
    // The stream owns the descriptor by now, so fclose closes both.
    std::fclose(stream);
    ::unlink(tempPath.c_str());
    return ev->mEnv_ErrorCode;
  }
  MkRewriteFile* bud = new (block) MkRewriteFile(ev, heap, this, stream, tempPath.c_str(), finalPath.c_str());
  // The caller's reference, taken before the test so that a half-built file can be discarded by
  // the ordinary Release.
  bud->AddRef();
  if (ev->Bad()) {
    bud->Release();  // removes the new file
    return ev->mEnv_ErrorCode;
  }
  *acqBud = bud;
  return ev->mEnv_ErrorCode;
}

// ----- rewrite file -----

MkRewriteFile::MkRewriteFile(MkEnv* ev, IMorkHeap* heap, MkStdioFile* original, FILE* stream, const char* tempPath,
                             const char* finalPath)
    : MkStdioFile(ev, MkUsage_kHeap, heap, heap, stream, tempPath, false) {
  // The base constructor adopts the stream only when it succeeds, so a different pointer here
  // means that it stopped early.
  if (mStdioFile_File != stream) {  // not adopted: nothing else closes or removes it
    std::fclose(stream);
    ::unlink(tempPath);
    return;
  }
  // The base treats a passed stream as borrowed; this makes it the file's own, so that closing the
  // file closes the stream.
  mFile_IoOpen = 'O';
  original->AddRef();
  // Keeps the original alive through the rewrite and doubles as the mark of an unfinished one:
  // FinishRewrite clears it, and CloseRewriteFile removes the new file while it is set.
  mRewrite_Original = original;
  mRewrite_FinalPath = ev->CopyString(mFile_SlotHeap, finalPath);
}

MkRewriteFile::~MkRewriteFile() {
  if (IsOpenNode()) CloseRewriteFile(mObject_Env);
}

void MkRewriteFile::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseRewriteFile(ev);
  MarkShut();
}

void MkRewriteFile::CloseRewriteFile(MkEnv* ev) {
  // Read before the pointer is released below. After a finished rewrite the name in mFile_Name has
  // been renamed away, so there is nothing to remove; an abandoned rewrite loses its new file and
  // the original keeps its content.
  const bool unfinished = mRewrite_Original != nullptr;
  CloseStdio(ev);
  mStdioFile_File = nullptr;
  if (unfinished && mFile_Name) ::unlink(mFile_Name);
  if (mRewrite_Original) mRewrite_Original->Release();
  mRewrite_Original = nullptr;
  if (mRewrite_FinalPath && mFile_SlotHeap) mFile_SlotHeap->Free(ev, mRewrite_FinalPath);
  mRewrite_FinalPath = nullptr;
  CloseFile(ev);
}

MkResult MkRewriteFile::FinishRewrite(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // A second call finds no original waiting and only flushes, which the delegate set below passes
  // on to the original.
  if (!mRewrite_Original) return MkStdioFile::FinishRewrite(mev);  // finished before: the original's flush
  if (!CanUse(ev, false)) return ev->mEnv_ErrorCode;
  if (!mStdioFile_File || !mFile_Name || !mRewrite_FinalPath) {
    ev->NewError("file missing io");
    return ev->mEnv_ErrorCode;
  }
  // The new content is on the device before it takes the original's name.
  errno = 0;
  // The order gives a crash either the whole old content or the whole new one: the buffer goes to
  // the system, the system's data to the device, and only then does the name change. The first
  // failure stops the chain with the original in place, and closing this file removes the new one.
  if (std::fflush(mStdioFile_File) != 0 || ::fsync(::fileno(mStdioFile_File)) != 0 ||
      std::rename(mFile_Name, mRewrite_FinalPath) != 0) {
    NewStdioError(ev);
    return ev->mEnv_ErrorCode;
  }
  SyncFolderOf(mRewrite_FinalPath);
  // The original file goes on over the new content; this file forwards to it from now on.
  MkStdioFile* original = mRewrite_Original;
  mRewrite_Original = nullptr;
  FILE* stream = mStdioFile_File;
  // Cleared before DelegateTo, which would otherwise close the stream that the original is about
  // to take over.
  mStdioFile_File = nullptr;
  // Closes the stream on the replaced content first, since the next line overwrites the only
  // pointer to it. Holders of the original keep their pointer and see the new content, now
  // writable whatever it was before.
  original->CloseStdio(ev);
  original->mStdioFile_File = stream;
  original->mStdioFile_MeasuredStream = nullptr;
  original->mFile_IoOpen = 'O';
  original->mFile_Active = 'A';
  original->mFile_Frozen = 0;
  DelegateTo(ev, original);
  // Drops the reference that mRewrite_Original held. DelegateTo has taken its own, so the original
  // stays alive as long as this file forwards to it.
  original->Release();
  return ev->mEnv_ErrorCode;
}

// ----- stream -----

MkStream::MkStream(MkEnv* ev, MkUsage usage, IMorkHeap* heap, IMorkFile* contentFile, uint32_t bufferSize, bool frozen)
    : MkFile(ev, usage, heap, heap) {
  // Clamped between the two limits, so a request of 0 still gives a buffer that holds at least one
  // byte after each spill or fill.
  mStream_BufSize = bufferSize < kMinBufSize ? kMinBufSize : (bufferSize > kMaxBufSize ? kMaxBufSize : bufferSize);
  if (ev->Bad()) return;
  if (!heap || !contentFile) {
    ev->NilPointerError();
    return;
  }
  contentFile->AddRef();
  mStream_ContentFile = contentFile;
  mStream_Buf = static_cast<uint8_t*>(MkHeapAlloc(ev, heap, mStream_BufSize));
  if (!mStream_Buf) return;
  mStream_At = mStream_Buf;
  // Exactly one end pointer is set, and it tells the direction: mStream_ReadEnd for a source,
  // mStream_WriteEnd for a sink. A source starts with its end at the buffer's start, meaning
  // empty, so the first read has to fetch.
  if (frozen) {
    mStream_ReadEnd = mStream_Buf;
    mStream_WriteEnd = nullptr;
    mFile_Frozen = 'F';
  } else {
    mStream_ReadEnd = nullptr;
    mStream_WriteEnd = mStream_Buf + mStream_BufSize;
  }
  // Reached only with a content file and a buffer in place; a stream that failed earlier stays
  // inactive and CanUse refuses it.
  mFile_IoOpen = 'O';
  mFile_Active = 'A';
  if (ev->Good()) mNode_ClassTag = MkTag_kStream;
}

MkStream::~MkStream() {
  if (IsOpenNode()) CloseStream(mObject_Env);
}

void MkStream::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseStream(ev);
  MarkShut();
}

// Writes nothing: bytes still in a sink's buffer are dropped here, so Flush has to come before
// closing.
void MkStream::CloseStream(MkEnv* ev) {
  if (mStream_ContentFile) mStream_ContentFile->Release();
  mStream_ContentFile = nullptr;
  if (mStream_Buf && mNode_Heap) mNode_Heap->Free(ev, mStream_Buf);
  mStream_Buf = mStream_At = mStream_ReadEnd = mStream_WriteEnd = nullptr;
  CloseFile(ev);
}

bool MkStream::CanUse(MkEnv* ev, bool acceptClosing) {
  const bool open =
      IsNode() && (mNode_AccessState == MkAccess_kOpen || (acceptClosing && mNode_AccessState == MkAccess_kClosing));
  if (open && FileActive() && mStream_ContentFile) return true;
  NewFileDownError(ev);
  return false;
}

// The cursor may stand on end itself, which means a full sink or a used-up source; only beyond it
// is an error.
bool MkStream::CursorInBuffer(MkEnv* ev, const uint8_t* end) {
  if (mStream_Buf && mStream_At >= mStream_Buf && mStream_At <= end) return true;
  ev->NewError("bad stream cursor order");
  return false;
}

int MkStream::FillGetc(MkEnv* ev) {
  MkEnv::NoAutoClear inner(ev);
  if (ev->Bad() || !mStream_ReadEnd || !CanUse(ev, false)) return -1;
  // mStream_BufPos is the file position of the buffer's first byte, so the next block starts after
  // all the bytes held: position 4096 with 4096 bytes gives 8192. This counts the whole buffer as
  // read, so the call belongs where the cursor has reached the end.
  const uint64_t next = uint64_t(mStream_BufPos) + uint64_t(mStream_ReadEnd - mStream_Buf);
  if (next > kMkFile_MaxPosition) {
    TooFarError(ev);
    return -1;
  }
  mStream_BufPos = uint32_t(next);
  uint32_t count = 0;
  mStream_ContentFile->Get(ev, mStream_Buf, mStream_BufSize, mStream_BufPos, &count);
  // An error and the end of the content both leave the buffer empty. Another call then adds 0 to
  // the position and tries the same place again.
  if (ev->Bad()) count = 0;
  if (count > mStream_BufSize) count = mStream_BufSize;
  mStream_At = mStream_Buf;
  mStream_ReadEnd = mStream_Buf + count;
  if (count == 0) {
    mStream_HitEof = 1;
    return -1;
  }
  mStream_HitEof = 0;
  return *mStream_At++;
}

uint32_t MkStream::Length(MkEnv* ev) {
  MkEnv::NoAutoClear inner(ev);
  if (!CanUse(ev, true)) return 0;
  uint32_t length = 0;
  mStream_ContentFile->Eof(ev, &length);
  if (mStream_WriteEnd) {
    if (mStream_At < mStream_Buf) {
      ev->NewError("bad stream cursor order");
      return 0;
    }
    const uint64_t at = uint64_t(mStream_BufPos) + uint64_t(mStream_At - mStream_Buf);
    // Bytes not yet spilled count as well: with 100 bytes in the content file, a buffer starting
    // at 100 and 20 bytes waiting, the length is 120. A cursor inside the existing content changes
    // nothing.
    if (at > length) length = uint32_t(at);
  }
  return length;
}

MkResult MkStream::Tell(IMorkEnv* mev, uint32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  uint32_t pos = 0;
  const uint8_t* end = mStream_WriteEnd ? mStream_WriteEnd : mStream_ReadEnd;
  // The cursor's place in the file is the buffer's position plus the offset within the buffer, for
  // a source as for a sink.
  if (end && CanUse(ev, true) && CursorInBuffer(ev, end)) pos = mStream_BufPos + uint32_t(mStream_At - mStream_Buf);
  if (outPos) *outPos = pos;
  return ev->mEnv_ErrorCode;
}

MkResult MkStream::Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  if (outPos) *outPos = 0;
  if (!CanUse(ev, true)) return ev->mEnv_ErrorCode;
  if (mStream_WriteEnd) {
    // Waiting bytes belong to the old position, so they go out before mStream_BufPos moves. A
    // clean sink has its cursor at the buffer's start, which the next test insists on.
    if (mStream_Dirty) Flush(mev);
    if (ev->Bad()) return ev->mEnv_ErrorCode;
    if (mStream_At != mStream_Buf) {
      ev->NewError("bad stream cursor order");
    } else if (pos != mStream_BufPos) {
      uint32_t length = 0;
      mStream_ContentFile->Eof(ev, &length);
      // The end itself is allowed, for appending, but not beyond: a sink leaves no gap in its
      // content file.
      if (ev->Good() && pos > length) {
        ev->NewError("stream pos beyond eof");
      } else if (ev->Good()) {
        mStream_BufPos = pos;
        if (outPos) *outPos = pos;
      }
    }
  } else if (CursorInBuffer(ev, mStream_ReadEnd)) {
    // A position whose byte is in the buffer is read from there: a reader that looks ahead and
    // comes back (a group looked through to its end) reads nothing again.
    if (pos >= mStream_BufPos && pos - mStream_BufPos < uint32_t(mStream_ReadEnd - mStream_Buf)) {
      // With 512 bytes held from position 1000, a seek to 1200 only sets the cursor to offset 200.
      // Position 1512 is one past the held bytes and takes the way below.
      mStream_At = mStream_Buf + (pos - mStream_BufPos);
      mStream_HitEof = 0;
      if (outPos) *outPos = pos;
      return ev->mEnv_ErrorCode;
    }
    uint32_t length = 0;
    mStream_ContentFile->Eof(ev, &length);
    if (ev->Good() && pos > length) {
      ev->NewError("stream pos beyond eof");
    } else if (ev->Good()) {
      mStream_BufPos = pos;
      // Empties the buffer, as its bytes belong to another position; the next read fetches from
      // pos.
      mStream_At = mStream_ReadEnd = mStream_Buf;
      if (outPos) *outPos = pos;
      mStream_HitEof = pos == length;
    }
  }
  return ev->mEnv_ErrorCode;
}

// Takes what the buffer has and fetches the rest straight into the caller's memory. The bytes are
// added to *outCount, so callers pass it in as zero; on an error it is set to 0.
MkResult MkStream::Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) {
  if (!outCount) return kMkResult_NilOut;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  if (!CanUse(ev, false)) return ev->mEnv_ErrorCode;
  if (!mStream_ReadEnd) {
    ev->NewError("cant read stream sink");
  } else if (size && !buf) {
    ev->NewError("null stream buffer");
  } else if (size && CursorInBuffer(ev, mStream_ReadEnd)) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    uint32_t have = uint32_t(mStream_ReadEnd - mStream_At);
    if (have > size) have = size;
    if (have) {
      std::memcpy(out, mStream_At, have);
      mStream_At += have;
      *outCount += have;
      mStream_HitEof = 0;
    }
    if (have < size) {
      // Moves past the used-up buffer before the direct read. If the buffer began at 1000 with 50
      // bytes and 30 of them served a request for 100, the position becomes 1050 and 70 bytes are
      // asked for from there.
      mStream_BufPos += uint32_t(mStream_At - mStream_Buf);
      mStream_At = mStream_ReadEnd = mStream_Buf;
      uint32_t more = 0;
      mStream_ContentFile->Get(ev, out + have, size - have, mStream_BufPos, &more);
      if (ev->Good() && more) {
        *outCount += more;
        mStream_BufPos += more;
        mStream_HitEof = 0;
      } else if (!more && !have) {
        mStream_HitEof = 1;
      }
    }
  }
  if (ev->Bad()) *outCount = 0;
  return ev->mEnv_ErrorCode;
}

void MkStream::SpillBuf(MkEnv* ev) {
  MkEnv::NoAutoClear inner(ev);
  if (!mStream_Dirty) {
    ev->NewWarning("stream:spill:not:dirty");
    return;
  }
  if (!mStream_Buf || mStream_At < mStream_Buf || !mStream_WriteEnd || mStream_At > mStream_WriteEnd) {
    ev->NewError("bad stream cursor order");
    return;
  }
  uint32_t n = uint32_t(mStream_At - mStream_Buf);
  if (n > mStream_BufSize) {
    ev->NewError("bad stream cursor slots");
    mStream_WriteEnd = mStream_Buf + mStream_BufSize;
    n = mStream_BufSize;
  }
  uint32_t count = 0;
  mStream_ContentFile->Put(ev, mStream_Buf, n, mStream_BufPos, &count);
  // Only a good write empties the buffer. After an error the bytes and the dirty mark stay, and
  // the position is unchanged.
  if (ev->Good()) {
    mStream_BufPos += count;
    mStream_At = mStream_Buf;
    mStream_Dirty = 0;
  }
}

void MkStream::SpillPutc(MkEnv* ev, int c) {
  if (!CanUse(ev, true)) return;
  // Spilling puts the cursor back at the buffer's start and makes room for the byte. If the spill
  // fails the byte is not stored, and ev carries the reason.
  if (mStream_Dirty) SpillBuf(ev);
  if (ev->Good() && mStream_At < mStream_WriteEnd) {
    *mStream_At++ = uint8_t(c);
    mStream_Dirty = 1;
  }
}

void MkStream::PutBytes(MkEnv* ev, const void* bytes, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < size && ev->Good(); ++i) Putc(ev, p[i]);
}

uint32_t MkStream::PutLineBreak(MkEnv* ev) {
  Putc(ev, '\n');
  return 1;
}

// The return value is the text's length, whether or not all bytes went out; failure shows only in
// ev. A nil text writes nothing and counts 0.
uint32_t MkStream::PutString(MkEnv* ev, const char* text) {
  if (!text) return 0;
  const uint32_t length = uint32_t(std::strlen(text));
  PutBytes(ev, text, length);
  return length;
}

uint32_t MkStream::PutStringThenNewline(MkEnv* ev, const char* text) {
  const uint32_t length = PutString(ev, text);
  Putc(ev, '\n');
  return length + 1;
}

uint32_t MkStream::PutByteThenNewline(MkEnv* ev, int c) {
  Putc(ev, c);
  Putc(ev, '\n');
  return 2;
}

// Starts a new line and returns the column reached, so the line break is not counted. Depth is
// capped: 100 gives a break and 72 spaces, and returns 72.
uint32_t MkStream::PutIndent(MkEnv* ev, uint32_t depth) {
  if (depth > 72) depth = 72;
  Putc(ev, '\n');
  for (uint32_t i = 0; i < depth; ++i) Putc(ev, ' ');
  return depth;
}

MkResult MkStream::Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  uint32_t total = 0;
  if (!CanUse(ev, false) || FileFrozen()) {
    if (ev->Good()) NewFileDownError(ev);
  } else if (!mStream_WriteEnd) {
    ev->NewError("cant write stream source");
  } else if (size && !buf) {
    ev->NewError("null stream buffer");
  } else if (size && CursorInBuffer(ev, mStream_WriteEnd)) {
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    uint32_t room = uint32_t(mStream_WriteEnd - mStream_At);
    // The first part fills the room that is left. With 12 bytes of room and 100 to write, 12 go
    // in, the buffer is flushed, and the remaining 88 are buffered if they fit or else written
    // directly.
    uint32_t first = room < size ? room : size;
    if (first) {
      std::memcpy(mStream_At, in, first);
      mStream_At += first;
      mStream_Dirty = 1;
      total = first;
    }
    if (first < size) {
      Flush(mev);
      const uint32_t rest = size - first;
      if (ev->Good() && CursorInBuffer(ev, mStream_WriteEnd)) {
        if (rest <= uint32_t(mStream_WriteEnd - mStream_At)) {
          std::memcpy(mStream_At, in + first, rest);
          mStream_At += rest;
          mStream_Dirty = 1;
          total += rest;
        } else {
          uint32_t count = 0;
          // What exceeds the emptied buffer goes straight to the content file. The flush has put
          // all earlier bytes there, so the order is kept, and mStream_BufPos moves on to follow
          // the direct write.
          mStream_ContentFile->Put(ev, in + first, rest, mStream_BufPos, &count);
          mStream_BufPos += count;
          total += count;
        }
      }
    }
  }
  if (outCount) *outCount = ev->Good() ? total : 0;
  return ev->mEnv_ErrorCode;
}

// Two steps: the buffer goes into the content file, then that file flushes its own. The second is
// skipped if the first failed.
MkResult MkStream::Flush(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  if (!CanUse(ev, true)) return kMkResult_Failure;
  if (mStream_Dirty) SpillBuf(ev);
  if (ev->Good()) return mStream_ContentFile->Flush(ev);
  return ev->mEnv_ErrorCode;
}

MkResult MkStream::DelegateTo(IMorkEnv* mev, IMorkFile*) {
  if (MkEnv* ev = MkEnv::FromMkEnv(mev)) ev->StubMethodOnlyError();
  return kMkResult_NotImplemented;
}

MkResult MkStream::FinishRewrite(IMorkEnv* mev) { return DelegateTo(mev, nullptr); }

MkResult MkStream::BeginRewrite(IMorkEnv* mev, IMorkHeap*, IMorkFile** acqBud) {
  if (acqBud) *acqBud = nullptr;
  if (MkEnv* ev = MkEnv::FromMkEnv(mev)) {
    if (IsOpenNode() && FileActive()) {
      ev->StubMethodOnlyError();
    } else {
      NewFileDownError(ev);
    }
  }
  return kMkResult_NotImplemented;
}

// ----- spool -----

MkSpool::MkSpool(MkEnv* ev, MkCoil* coil) : mSpool_Coil(coil) {
  if (!coil) {
    ev->NilPointerError();
    return;
  }
  // Gets the coil a body to write into, then sets its fill to 0, so whatever the coil held counts
  // as gone.
  coil->GrowBlob(ev, coil->mCoil_Heap, 64);
  coil->mBuf_Fill = 0;
  if (!coil->mBuf_Body) {
    MkBuf::NilBufBodyError(ev);
    return;
  }
  mSink_At = static_cast<uint8_t*>(coil->mBuf_Body);
  mSink_End = mSink_At + coil->mBlob_Size;
}

// Only lets go of the cursors. The coil's fill is not brought up to date here, so FlushSink must
// be called before the spool ends if the coil is to be read.
MkSpool::~MkSpool() {
  mSink_At = nullptr;
  mSink_End = nullptr;
}

void MkSpool::FlushSink(MkEnv* ev) {
  MkCoil* coil = mSpool_Coil;
  if (!coil) {
    ev->NewError("nil mSpool_Coil");
    return;
  }
  uint8_t* body = static_cast<uint8_t*>(coil->mBuf_Body);
  if (!body || mSink_At < body || mSink_At > body + coil->mBlob_Size) {
    ev->NewError("bad MkSpool cursor order");
    return;
  }
  // Bytes go into the coil's body directly, and its fill lags behind until this line. The cursor
  // stays where it is, so writing can go on after a flush.
  coil->mBuf_Fill = uint32_t(mSink_At - body);
}

void MkSpool::SpillPutc(MkEnv* ev, int c) {
  // The fill is settled first because growing may move the body; the cursors are then rebuilt from
  // the new body and this fill.
  FlushSink(ev);
  if (ev->Bad()) return;
  MkCoil* coil = mSpool_Coil;
  if (coil->mBuf_Fill >= coil->mBlob_Size) {
    const uint32_t size = coil->mBlob_Size;
    if (size >= kMaxSize) {
      ev->NewError("name or value too long");
      return;
    }
    // Geometric growth: a third plus up to 2048 bytes, then a half, so that long values stay linear.
    uint32_t grow = size <= 2048 ? (size * 4 / 3 > 64 ? size * 4 / 3 : 64) : size / 2;
    // grow is the amount added, not the new size: 64 bytes gain 85 and become 149, 4096 gain 2048
    // and become 6144. Near the limit it is cut so that the size ends exactly at kMaxSize, and the
    // next call at that size reports the error.
    if (size + grow > kMaxSize) grow = kMaxSize - size;
    if (!coil->GrowBlob(ev, coil->mCoil_Heap, size + grow)) return;
    uint8_t* body = static_cast<uint8_t*>(coil->mBuf_Body);
    mSink_At = body + coil->mBuf_Fill;
    mSink_End = body + coil->mBlob_Size;
  }
  *mSink_At++ = uint8_t(c);
  ++coil->mBuf_Fill;
}

void MkSpool::PutBytes(MkEnv* ev, const uint8_t* bytes, uint32_t size) {
  while (size && ev->Good()) {
    // Copies in runs as long as there is room. When there is none, a single byte goes through
    // SpillPutc, which enlarges the coil, and the loop then finds new room; if that fails, ev ends
    // the loop.
    const uint32_t room = mSink_At < mSink_End ? uint32_t(mSink_End - mSink_At) : 0;
    if (room == 0) {
      SpillPutc(ev, *bytes++);
      --size;
      continue;
    }
    const uint32_t n = room < size ? room : size;
    std::memcpy(mSink_At, bytes, n);
    mSink_At += n;
    bytes += n;
    size -= n;
  }
}

bool MkSpool::Seek(MkEnv* ev, uint32_t pos) {
  MkCoil* coil = mSpool_Coil;
  if (!coil) {
    ev->NewError("nil mSpool_Coil");
    return false;
  }
  // Wants 64 bytes of room past pos: position 100 needs a blob of at least 164, or the coil is
  // grown. The sum is taken in 64 bits so that a large pos does not wrap and pass the test.
  if ((coil->mBuf_Body && uint64_t(pos) + 64 <= coil->mBlob_Size) || coil->GrowBlob(ev, coil->mCoil_Heap, pos + 64)) {
    // Both the fill and the cursor go to pos and no byte is written, so moving back keeps what
    // lies before pos and drops the rest.
    coil->mBuf_Fill = pos;
    uint8_t* body = static_cast<uint8_t*>(coil->mBuf_Body);
    mSink_At = body + pos;
    mSink_End = body + coil->mBlob_Size;
  }
  return ev->Good();
}
