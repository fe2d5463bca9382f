/*
 * Creates environments, heaps, files and stores for callers, and runs long jobs in steps through
 * thumbs. To open a store, OpenFileStore builds the store and a thumb, the caller repeats DoMore
 * until the job is done, and ThumbToOpenStore hands the store out; CreateFileStore delivers a new
 * store at once. Commits use the same kind of thumb, driven by a writer instead of a builder.
 * Errors gather in the caller's environment, whose code most calls return, and a thumb keeps its
 * store alive by a counted reference until it closes.
 */
#include "mork/MkFactory.h"

#include <cstring>
#include <new>

#include "mork/MkBuilder.h"
#include "mork/MkFile.h"
#include "mork/MkStore.h"
#include "mork/MkWriter.h"
#include "mork/mork_format.h"

namespace {

const MkInterfaceEntry kFactoryInterfaces[] = {
    {&kIID_IMorkFactory, &MkFaceOf<MkFactory, IMorkFactory>},
    {nullptr, nullptr},
};
const MkInterfaceEntry kThumbInterfaces[] = {
    {&kIID_IMorkThumb, &MkFaceOf<MkThumb, IMorkThumb>},
    {nullptr, nullptr},
};

// Takes over a reference the caller has already added. With no place to put the object, that
// reference is released, so nothing leaks.
template <class T>
void HandOut(T* object, T** out) {
  if (out) {
    *out = object;
  } else if (object) {
    object->Release();
  }
}

}  // namespace

IMorkFactory* MakeMkFactory() {
  // The heap sits in raw memory from MorkCheckedMalloc, as the factory does, and DeleteObject
  // undoes both by hand in the matching way.
  IMorkHeap* heap = new (MorkCheckedMalloc(sizeof(MkDefaultHeap))) MkDefaultHeap();
  void* block = MorkCheckedMalloc(sizeof(MkFactory));
  return new (block) MkFactory(heap);
}

// The factory passes itself to its member environment while still under construction, which works
// because the MkEnv constructor just stores the pointer. The node heap doubles as slot heap, so
// this environment gets a pool and a class tag.
MkFactory::MkFactory(IMorkHeap* nodeHeap)
    : MkObject(MkUsage_kHeap, nodeHeap, 0), mFactory_Env(MkUsage_kMember, nullptr, this, nodeHeap) {
  if (mFactory_Env.Good()) mNode_ClassTag = MkTag_kFactory;
}

MkFactory::~MkFactory() {
  if (IsOpenNode()) CloseNode(&mFactory_Env);
  if (mFactory_Env.IsOpenNode()) mFactory_Env.CloseNode(&mFactory_Env);
}

void MkFactory::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  mFactory_Env.CloseNode(&mFactory_Env);
  CloseObject(ev);
  MarkShut();
}

void MkFactory::DeleteObject() {
  // The heap pointer is saved before the destructor runs, and the heap itself goes last, since
  // closing the factory and its environment may still need it.
  IMorkHeap* heap = mNode_Heap;
  if (IsOpenNode()) CloseNode(&mFactory_Env);
  this->~MkFactory();
  MorkFree(this);
  heap->~IMorkHeap();
  MorkFree(heap);
}

MkResult MkFactory::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kFactoryInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

MkResult MkFactory::OpenFile(IMorkEnv* mev, IMorkHeap* heap, const char* filePath, bool frozen, IMorkFile** acqFile) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  // Cleared before the tests, so the early returns below leave nil and not an old pointer.
  if (acqFile) *acqFile = nullptr;
  // Without a usable environment there is nowhere to record an error. The result is 0, and a
  // caller must look at the out pointer to tell this from success.
  if (!ev) return 0;
  if (!filePath) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  MkFile* file = MkFile::OpenOldFile(ev, heap ? heap : &mFactory_Heap, filePath, frozen);
  if (file) {
    file->AddRef();
    HandOut<IMorkFile>(file, acqFile);
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkFactory::CreateFile(IMorkEnv* mev, IMorkHeap* heap, const char* filePath, IMorkFile** acqFile) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (acqFile) *acqFile = nullptr;
  if (!ev) return 0;
  if (!filePath) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  MkFile* file = MkFile::CreateNewFile(ev, heap ? heap : &mFactory_Heap, filePath);
  if (file) {
    file->AddRef();
    HandOut<IMorkFile>(file, acqFile);
  }
  return ev->mEnv_ErrorCode;
}

// Makes an environment, with a heap of its own when the caller gives none. Until the environment
// exists, the failure paths here must delete that heap themselves.
MkResult MkFactory::MakeEnv(IMorkHeap* heap, IMorkEnv** acqEnv) {
  bool ownsHeap = false;
  if (!heap) {
    heap = new MkDefaultHeap();
    ownsHeap = true;
  }
  if (!acqEnv) {
    if (ownsHeap) delete heap;
    return kMkResult_NilOut;
  }
  if (!IsOpenNode() || !IsClass(MkTag_kFactory) || !mFactory_Env.IsOpenNode() || !mFactory_Env.IsClass(MkTag_kEnv)) {
    *acqEnv = nullptr;
    if (ownsHeap) delete heap;
    return kMkResult_FactoryNotReady;
  }
  // The caller has no environment yet, so allocation errors go to the factory's own. Clearing it
  // first keeps an earlier failure from affecting this call.
  mFactory_Env.ClearMkErrorsAndWarnings();
  void* block = MkNode::MakeNew(sizeof(MkEnv), heap, &mFactory_Env);
  if (!block) {
    *acqEnv = nullptr;
    if (ownsHeap) delete heap;
    return kMkResult_OutOfMemory;
  }
  MkEnv* env = new (block) MkEnv(MkUsage_kHeap, heap, this, heap);
  // From here the environment is responsible for the heap, and its DeleteObject deletes it after
  // its own memory is gone.
  env->mEnv_OwnsHeap = ownsHeap;
  env->AddRef();
  env->mEnv_OwnInterface = env;
  *acqEnv = env;
  return 0;
}

MkResult MkFactory::MakeHeap(IMorkEnv* mev, IMorkHeap** acqHeap) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  // The result is 0 even when the environment is unusable; a nil heap is then the sign. The caller
  // owns the heap.
  if (acqHeap) *acqHeap = ev ? new MkDefaultHeap() : nullptr;
  return 0;
}

// Reads the start of the file and compares it with the format header. The version yarn is just
// emptied, and the file must not be null, which CanOpenFilePort checks beforehand.
bool MkFactory::HeaderTest(MkEnv* ev, IMorkFile* file, MkYarn* outFormatVersion) {
  if (outFormatVersion) outFormatVersion->mYarn_Fill = 0;
  char buffer[256];
  uint32_t count = 0;
  {
    MkEnv::NoAutoClear inner(ev);
    file->Get(ev, buffer, sizeof(buffer), 0, &count);
  }
  // The count is tested before memcmp, so bytes that Get did not fill are not compared. A file
  // shorter than the header gives a plain false.
  return count >= mork_format::kHeaderSize && ev->Good() &&
         std::memcmp(buffer, mork_format::kHeader, mork_format::kHeaderSize) == 0;
}

MkResult MkFactory::CanOpenFilePort(IMorkEnv* mev, IMorkFile* file, bool* outCanOpen, MkYarn* outFormatVersion) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (outCanOpen) *outCanOpen = false;
  if (!ev) return 0;
  if (!file || !outCanOpen) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  *outCanOpen = HeaderTest(ev, file, outFormatVersion);
  return ev->mEnv_ErrorCode;
}

MkResult MkFactory::CanOpenFileStore(IMorkEnv* mev, IMorkFile* file, bool* outCanOpenAsStore, bool* outCanOpenAsPort,
                                     MkYarn* outFormatVersion) {
  // A local takes the answer, so either out pointer may be null. One header test decides both
  // flags, and a failed call leaves them false.
  bool can = false;
  const MkResult result = CanOpenFilePort(mev, file, &can, outFormatVersion);
  if (outCanOpenAsStore) *outCanOpenAsStore = can;
  if (outCanOpenAsPort) *outCanOpenAsPort = can;
  return result;
}

MkResult MkFactory::OpenFilePort(IMorkEnv* mev, IMorkHeap*, IMorkFile* file, const MkOpenPolicy* policy,
                                 IMorkThumb** acqThumb) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (acqThumb) *acqThumb = nullptr;
  if (!ev) return 0;
  if (!file || !policy || !acqThumb) ev->NilPointerError();
  return ev->mEnv_ErrorCode;
}

MkResult MkFactory::ThumbToOpenPort(IMorkEnv* mev, IMorkThumb* thumb, IMorkStore** acqPort) {
  return ThumbToOpenStore(mev, thumb, acqPort);
}

MkResult MkFactory::OpenFileStore(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                                  IMorkThumb** acqThumb) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (acqThumb) *acqThumb = nullptr;
  if (!ev) return 0;
  if (!file || !policy || !acqThumb) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  // Held to the end of the method, because the store and thumb code below passes this environment
  // on and an inner interface call could otherwise wipe an error.
  MkEnv::NoAutoClear inner(ev);
  if (!heap) heap = ev->mEnv_Heap;
  void* block = MkNode::MakeNew(sizeof(MkStore), heap, ev);
  if (!block) return ev->mEnv_ErrorCode;
  MkStore* store = new (block) MkStore(ev, MkUsage_kHeap, heap, this, heap);
  store->AddRef();  // held while the job is made; the thumb holds its own
  if (ev->Good() && store->OpenStoreFile(ev, true, file, policy)) {
    if (MkThumb* thumb = MkThumb::Make_OpenFileStore(ev, heap, store)) {
      thumb->AddRef();
      *acqThumb = thumb;
    }
  }
  // If the thumb took the store, this leaves the thumb's reference as the one that keeps it alive.
  store->Release();  // a failed open leaves nothing behind
  return ev->mEnv_ErrorCode;
}

MkResult MkFactory::ThumbToOpenStore(IMorkEnv* mev, IMorkThumb* thumb, IMorkStore** acqStore) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (acqStore) *acqStore = nullptr;
  if (!ev) return 0;
  if (!thumb || !acqStore) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  // The cast is unchecked, so the thumb must be an MkThumb. Nor is the job's state tested: the
  // caller has to run DoMore to the end first.
  MkStore* store = static_cast<MkThumb*>(thumb)->mThumb_Store;
  if (!store) return ev->mEnv_ErrorCode;
  store->mStore_CanAutoAssignAtomIdentity = true;
  store->mStore_CanDirty = true;
  // Loading may already have made spaces, so the setting must reach them as well as the store.
  store->SetStoreAndAllSpacesCanDirty(ev, true);
  // The caller's own reference, on top of the thumb's, so the store survives the release of the
  // thumb.
  store->AddRef();
  *acqStore = store;
  return ev->mEnv_ErrorCode;
}

MkResult MkFactory::CreateFileStore(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                                    IMorkStore** acqStore) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (acqStore) *acqStore = nullptr;
  if (!ev) return 0;
  if (!file || !policy || !acqStore) {
    ev->NilPointerError();
    return ev->mEnv_ErrorCode;
  }
  if (!heap) heap = ev->mEnv_Heap;
  void* block = MkNode::MakeNew(sizeof(MkStore), heap, ev);
  if (!block) return ev->mEnv_ErrorCode;
  MkStore* store = new (block) MkStore(ev, MkUsage_kHeap, heap, this, heap);
  store->AddRef();
  store->mStore_CanAutoAssignAtomIdentity = true;
  store->mStore_CanDirty = true;
  // On success the reference added above passes to the caller; on failure it is released.
  if (ev->Good() && store->CreateStoreFile(ev, file, policy)) {
    *acqStore = store;
  } else {
    store->Release();
  }
  return ev->mEnv_ErrorCode;
}

// ----- thumbs -----

MkThumb::MkThumb(MkEnv* ev, MkUsage usage, IMorkHeap* heap, uint32_t magic) : MkObject(ev, usage, heap, 0, nullptr) {
  // With an error pending, the thumb keeps neither magic nor class tag, and DoMore refuses to run
  // it.
  if (ev->Good()) {
    mThumb_Magic = magic;
    mNode_ClassTag = MkTag_kThumb;
  }
}

MkThumb::~MkThumb() {
  if (IsOpenNode()) CloseThumb(mObject_Env);
}

void MkThumb::CloseNode(MkEnv* ev) {
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseThumb(ev);
  MarkShut();
}

void MkThumb::CloseThumb(MkEnv* ev) {
  mThumb_Magic = 0;
  // Must come while both fields are still set: the store has to drop its link to the builder
  // before the thumb gives up its own reference.
  if (mThumb_Builder && mThumb_Store) mThumb_Store->ForgetBuilder(ev);
  if (mThumb_Builder) SlotStrong<MkBuilder>(nullptr, ev, &mThumb_Builder);
  if (MkWriter* writer = mThumb_Writer) {
    mThumb_Writer = nullptr;
    writer->CutStrongRef(ev);
  }
  if (mThumb_File) mThumb_File->Release();
  mThumb_File = nullptr;
  // Released after the builder, the writer and the file, since the builder and the writer work on
  // this store.
  if (MkStore* store = mThumb_Store) {
    mThumb_Store = nullptr;
    store->Release();
  }
  CloseObject(ev);
}

MkThumb* MkThumb::Make_OpenFileStore(MkEnv* ev, IMorkHeap* heap, MkStore* store) {
  if (!heap || !store) {
    ev->NilPointerError();
    return nullptr;
  }
  if (!store->mStore_File) {
    MkStore::NilStoreFileError(ev);
    return nullptr;
  }
  uint32_t length = 0;
  {
    MkEnv::NoAutoClear inner(ev);
    // The result is ignored because a failure shows in the environment, tested just after. The
    // length becomes the job's total, against which the parse position is reported.
    store->mStore_File->Eof(ev, &length);
  }
  if (ev->Bad()) return nullptr;
  void* block = MkNode::MakeNew(sizeof(MkThumb), heap, ev);
  if (!block) return nullptr;
  MkThumb* thumb = new (block) MkThumb(ev, MkUsage_kHeap, heap, MkThumb_kOpenFileStore);
  MkBuilder* builder = ev->Good() ? store->LazyGetBuilder(ev) : nullptr;
  // This thumb holds no store, so ThumbToOpenStore would find nil, and the release in
  // OpenFileStore drops the store.
  if (!builder) return thumb;  // its first step breaks it
  thumb->mThumb_Total = length;
  store->AddRef();
  thumb->mThumb_Store = store;
  SlotStrong(builder, ev, &thumb->mThumb_Builder);
  return thumb;
}

namespace {

// A write job on the store's file: the thumb holds the store, its file and the writer.
MkThumb* MakeWriteJob(MkEnv* ev, IMorkHeap* heap, MkStore* store, uint32_t magic) {
  if (!heap || !store) {
    ev->NilPointerError();
    return nullptr;
  }
  IMorkFile* file = store->mStore_File;
  if (!file) {
    MkStore::NilStoreFileError(ev);
    return nullptr;
  }
  void* block = MkNode::MakeNew(sizeof(MkThumb), heap, ev);
  if (!block) return nullptr;
  MkThumb* thumb = new (block) MkThumb(ev, MkUsage_kHeap, heap, magic);
  void* writerBlock = ev->Good() ? MkNode::MakeNew(sizeof(MkWriter), heap, ev) : nullptr;
  if (!writerBlock) {
    thumb->Release();
    return nullptr;
  }
  MkWriter* writer = new (writerBlock) MkWriter(ev, MkUsage_kHeap, heap, store, file, heap);
  // Attached before the error test, so releasing the thumb also cuts the writer.
  thumb->mThumb_Writer = writer;  // the creation reference is the thumb's
  if (ev->Bad()) {
    thumb->Release();
    return nullptr;
  }
  // The store and file references are taken after the last failure exit; CloseThumb gives both
  // back.
  store->AddRef();
  thumb->mThumb_Store = store;
  file->AddRef();
  thumb->mThumb_File = file;
  thumb->mThumb_Total = writer->mWriter_ItemsTotal;
  return thumb;
}

}  // namespace

MkThumb* MkThumb::Make_Commit(MkEnv* ev, IMorkHeap* heap, MkStore* store) {
  MkThumb* thumb = MakeWriteJob(ev, heap, store, MkThumb_kCommit);
  if (thumb) {
    // The number is raised when the job is made, not when it finishes: with a stored 4 this commit
    // gets 5, and the next gets 6 even if this one is cancelled.
    thumb->mThumb_Writer->mWriter_GroupId = ++store->mStore_CommitGroupIdentity;
    thumb->mThumb_Writer->mWriter_RewriteAll = 0;
  }
  return thumb;
}

MkThumb* MkThumb::Make_CompressCommit(MkEnv* ev, IMorkHeap* heap, MkStore* store, bool doCollect) {
  MkThumb* thumb = MakeWriteJob(ev, heap, store, MkThumb_kCompressCommit);
  if (thumb) {
    thumb->mThumb_Writer->mWriter_RewriteAll = 1;
    thumb->mThumb_DoCollect = doCollect;
    // Reset as the job is created, before its first step writes anything.
    store->mStore_FirstCommitGroupPos = store->mStore_SecondCommitGroupPos = 0;
  }
  return thumb;
}

MkResult MkThumb::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kThumbInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

// Returns 0 for a broken job too, so a caller must read outBroken.
MkResult MkThumb::GetProgress(IMorkEnv* mev, uint32_t* outTotal, uint32_t* outCurrent, bool* outDone, bool* outBroken) {
  if (!MkEnv::FromMkEnv(mev)) return 0;
  if (outTotal) *outTotal = mThumb_Total;
  if (outCurrent) *outCurrent = mThumb_Current;
  if (outDone) *outDone = mThumb_Done;
  if (outBroken) *outBroken = mThumb_Broken;
  return 0;
}

MkResult MkThumb::DoMore(IMorkEnv* mev, uint32_t* outTotal, uint32_t* outCurrent, bool* outDone, bool* outBroken) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  // A finished or broken job does no more work, but its progress is still reported below.
  if (!mThumb_Done && !mThumb_Broken) {
    if (mThumb_Magic == MkThumb_kOpenFileStore) {
      if (mThumb_Builder) {
        uint32_t pos = 0;
        bool done = false, broken = false;
        mThumb_Builder->ParseMore(ev, &pos, &done, &broken);
        mThumb_Current = pos;
        mThumb_Done = done;
        mThumb_Broken = broken;
      } else {
        ev->NewError("nil mThumb_Builder");
        mThumb_Done = mThumb_Broken = 1;
      }
    } else if (mThumb_Magic >= MkThumb_kCommit && mThumb_Magic <= MkThumb_kCompressCommit) {
      if (MkWriter* writer = mThumb_Writer) {
        writer->WriteMore(ev);
        // Read again after each step, so the reported total follows the writer if it changes.
        mThumb_Total = writer->mWriter_ItemsTotal;
        mThumb_Current = writer->mWriter_ItemsDone;
        // An error ends the job as well, so a loop that waits for done stops, and broken tells the
        // two endings apart. With auto-clear off, an error pending from before the call counts
        // too.
        mThumb_Done = ev->Bad() || writer->IsDone();
        mThumb_Broken = ev->Bad();
      } else {
        ev->NewError("nil mThumb_Writer");
        mThumb_Done = mThumb_Broken = 1;
      }
    } else {
      ev->NewError("unsupported mThumb_Magic");
    }
  }
  if (outTotal) *outTotal = mThumb_Total;
  if (outCurrent) *outCurrent = mThumb_Current;
  if (outDone) *outDone = mThumb_Done;
  if (outBroken) *outBroken = mThumb_Broken;
  return ev->mEnv_ErrorCode;
}

MkResult MkThumb::CancelAndBreakThumb(IMorkEnv* mev) {
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  // CloseThumb does not touch these flags, so a later DoMore skips its work instead of looking for
  // the builder or writer that closing has dropped.
  mThumb_Done = mThumb_Broken = 1;
  CloseNode(ev);
  return ev->mEnv_ErrorCode;
}
