// The store's reading and writing jobs: its builder over the file, and the commits.
#include "mork/MkEnv.h"
#include "mork/MkStore.h"

MkBuilder* MkStore::LazyGetBuilder(MkEnv* ev) {
  ev->StubMethodOnlyError();
  return nullptr;
}

void MkStore::ForgetBuilder(MkEnv*) {}

MkResult MkStore::LargeCommit(IMorkEnv*, IMorkThumb** acqThumb) {
  if (acqThumb) *acqThumb = nullptr;
  return kMkResult_NotImplemented;
}

MkResult MkStore::SessionCommit(IMorkEnv* mev, IMorkThumb** acqThumb) { return LargeCommit(mev, acqThumb); }

MkResult MkStore::CompressCommit(IMorkEnv* mev, IMorkThumb** acqThumb) { return LargeCommit(mev, acqThumb); }
