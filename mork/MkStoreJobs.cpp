// The store's reading and writing jobs: its builder over the file, and the commit jobs.
#include <new>

#include "mork/MkBuilder.h"
#include "mork/MkEnv.h"
#include "mork/MkFactory.h"
#include "mork/MkFile.h"
#include "mork/MkStore.h"

MkBuilder* MkStore::LazyGetBuilder(MkEnv* ev) {
  if (mStore_Builder) return mStore_Builder;
  if (!mStore_InStream) {
    if (!mStore_File) {
      NilStoreFileError(ev);
      return nullptr;
    }
    // Only a hint: a file that cannot tell its length is read without one, and the read reports
    // whatever is wrong with it.
    uint32_t length = 0;
    mStore_File->Eof(ev, &length);
    if (ev->Bad()) {
      ev->ClearErrors();
      length = 0;
    }
    mStore_ReadSizeHint = length >= kSizeHintFrom ? length : 0;
    // A file smaller than the largest buffer is read with one a byte longer than the file (the
    // byte left sees its end): a small summary costs no block of the largest size.
    const uint32_t bufferSize = length != 0 && length < MkStream::kMaxBufSize ? length + 1 : MkStream::kMaxBufSize;
    void* block = MkNode::MakeNew(sizeof(MkStream), mPort_Heap, ev);
    if (!block) return nullptr;
    MkStream* stream = new (block) MkStream(ev, MkUsage_kHeap, mPort_Heap, mStore_File, bufferSize, true);
    stream->AddRef();
    if (ev->Bad()) {
      stream->Release();
      return nullptr;
    }
    mStore_InStream = stream;
  }
  void* block = MkNode::MakeNew(sizeof(MkBuilder), mPort_Heap, ev);
  if (!block) return nullptr;
  MkBuilder* builder = new (block) MkBuilder(ev, MkUsage_kHeap, mPort_Heap, mStore_InStream, 512, mPort_Heap, this);
  if (ev->Bad()) {
    builder->CutStrongRef(ev);
    return nullptr;
  }
  mStore_Builder = builder;  // the creation reference is the store's
  return builder;
}

void MkStore::ForgetBuilder(MkEnv* ev) {
  if (mStore_Builder) MkNode::SlotStrong<MkBuilder>(nullptr, ev, &mStore_Builder);
  if (mStore_InStream) {
    MkStream* stream = mStore_InStream;
    mStore_InStream = nullptr;
    stream->Release();
  }
}

MkResult MkStore::LargeCommit(IMorkEnv* mev, IMorkThumb** acqThumb) {
  if (acqThumb) *acqThumb = nullptr;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  // Appending needs a file that already holds a store: shorter ones are rewritten whole.
  uint32_t length = 0;
  if (mStore_File) mStore_File->Eof(ev, &length);
  MkThumb* thumb = mStore_File && ev->Good() && length >= 129
                       ? MkThumb::Make_Commit(ev, mPort_Heap, this)
                       : MkThumb::Make_CompressCommit(ev, mPort_Heap, this, false);
  if (thumb) {
    thumb->AddRef();
    if (acqThumb) {
      *acqThumb = thumb;
    } else {
      thumb->Release();
    }
  }
  return ev->mEnv_ErrorCode;
}

MkResult MkStore::SessionCommit(IMorkEnv* mev, IMorkThumb** acqThumb) { return LargeCommit(mev, acqThumb); }

MkResult MkStore::CompressCommit(IMorkEnv* mev, IMorkThumb** acqThumb) {
  if (acqThumb) *acqThumb = nullptr;
  MkEnv* ev = MkEnv::FromMkEnv(mev);
  if (!ev) return 0;
  MkEnv::NoAutoClear inner(ev);
  if (MkThumb* thumb = MkThumb::Make_CompressCommit(ev, mPort_Heap, this, false)) {
    thumb->AddRef();
    if (acqThumb) {
      *acqThumb = thumb;
    } else {
      thumb->Release();
    }
  }
  return ev->mEnv_ErrorCode;
}
