// The engine's front door: the factory makes environments, heaps and files, tells a Mork file by
// its header and opens a store through a thumb, a job that the caller advances step by step.
#pragma once

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"
#include "mork/MkObject.h"

class MkStore;
class MkBuilder;
class MkWriter;

inline constexpr uint32_t MkThumb_kOpenFileStore = 2;
inline constexpr uint32_t MkThumb_kCommit = 5;
inline constexpr uint32_t MkThumb_kLargeCommit = 6;
inline constexpr uint32_t MkThumb_kCompressCommit = 7;

// Joins the counted MkObject with the abstract factory face. The two bases lie at different
// addresses in the object, so a pointer handed out through void** must first be converted to the
// wanted face.
class MkFactory : public MkObject, public IMorkFactory {
 public:
  explicit MkFactory(IMorkHeap* nodeHeap);
  ~MkFactory() override;
  void CloseNode(MkEnv* ev) override;

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  // Both bases take part in counting; sending the face's calls to MkObject leaves one count for
  // the object, whichever pointer its holder has.
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  MkResult OpenFile(IMorkEnv* mev, IMorkHeap* heap, const char* filePath, bool frozen, IMorkFile** acqFile) override;
  MkResult CreateFile(IMorkEnv* mev, IMorkHeap* heap, const char* filePath, IMorkFile** acqFile) override;
  MkResult MakeEnv(IMorkHeap* heap, IMorkEnv** acqEnv) override;
  MkResult MakeHeap(IMorkEnv* mev, IMorkHeap** acqHeap) override;
  MkResult CanOpenFilePort(IMorkEnv* mev, IMorkFile* file, bool* outCanOpen, MkYarn* outFormatVersion) override;
  MkResult OpenFilePort(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                        IMorkThumb** acqThumb) override;
  MkResult ThumbToOpenPort(IMorkEnv* mev, IMorkThumb* thumb, IMorkStore** acqPort) override;
  MkResult CanOpenFileStore(IMorkEnv* mev, IMorkFile* file, bool* outCanOpenAsStore, bool* outCanOpenAsPort,
                            MkYarn* outFormatVersion) override;
  MkResult OpenFileStore(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                         IMorkThumb** acqThumb) override;
  MkResult ThumbToOpenStore(IMorkEnv* mev, IMorkThumb* thumb, IMorkStore** acqStore) override;
  MkResult CreateFileStore(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                           IMorkStore** acqStore) override;

  // Held by value, so both live exactly as long as the factory. Members are destroyed in reverse
  // order of declaration: the heap goes first, then the environment, and swapping these two lines
  // would swap that.
  MkEnv mFactory_Env;
  MkDefaultHeap mFactory_Heap;

 protected:
  void DeleteObject() override;

 private:
  bool HeaderTest(MkEnv* ev, IMorkFile* file, MkYarn* outFormatVersion);
};

// A new factory's face, or nil when it cannot be made.
IMorkFactory* MakeMkFactory();

class MkThumb : public MkObject, public IMorkThumb {
 public:
  MkThumb(MkEnv* ev, MkUsage usage, IMorkHeap* heap, uint32_t magic);
  ~MkThumb() override;
  void CloseNode(MkEnv* ev) override;
  void CloseThumb(MkEnv* ev);
  static MkThumb* Make_OpenFileStore(MkEnv* ev, IMorkHeap* heap, MkStore* store);
  // The write jobs: a commit appends the store's changes to its file as the store's next group; a
  // compress commit rewrites the whole store.
  static MkThumb* Make_Commit(MkEnv* ev, IMorkHeap* heap, MkStore* store);
  // The only maker here that takes a collect choice; mThumb_DoCollect starts at 0, so it stays off
  // unless something sets it.
  static MkThumb* Make_CompressCommit(MkEnv* ev, IMorkHeap* heap, MkStore* store, bool doCollect);

  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  MkResult GetProgress(IMorkEnv* mev, uint32_t* outTotal, uint32_t* outCurrent, bool* outDone,
                       bool* outBroken) override;
  MkResult DoMore(IMorkEnv* mev, uint32_t* outTotal, uint32_t* outCurrent, bool* outDone, bool* outBroken) override;
  MkResult CancelAndBreakThumb(IMorkEnv* mev) override;

  uint32_t mThumb_Magic = 0;
  // Total, current, done and broken mirror the four out parameters of GetProgress and DoMore. The
  // flags are bytes here and bool there, so nonzero counts as true.
  uint32_t mThumb_Total = 0;
  uint32_t mThumb_Current = 0;
  uint8_t mThumb_Done = 0;
  uint8_t mThumb_Broken = 0;
  // Plain pointers: destroying the thumb's members gives nothing back, so a reference kept in one
  // of them has to be released explicitly, as MkFile does for its delegate.
  MkStore* mThumb_Store = nullptr;
  IMorkFile* mThumb_File = nullptr;
  MkWriter* mThumb_Writer = nullptr;
  MkBuilder* mThumb_Builder = nullptr;
  uint8_t mThumb_DoCollect = 0;
};
