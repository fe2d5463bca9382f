// Nodes, their two reference counts and limits, the environment's counts, hook and auto-clear,
// its text helpers, and interface identity.
#include "mork/MkNode.h"

#include <gtest/gtest.h>

#include <new>

#include "mork/MkEnv.h"
#include "mork/MkObject.h"
#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::TestEnv;

// Allocation and construction are separate steps: MakeNew takes one block from the counting heap,
// and placement new builds the node in it with both counts at 1. No delete may follow; the block
// goes back to env.heap when the last reference is cut.
MkNode* NewHeapNode(TestEnv& env) {
  void* block = MkNode::MakeNew(sizeof(MkNode), &env.heap, env.get());
  return new (block) MkNode(env.get(), MkUsage_kHeap, &env.heap);
}

TEST(MkNodeTest, TheLastStrongReferenceClosesAndTheLastReferenceFrees) {
  TestEnv env;
  MkNode* node = NewHeapNode(env);
  EXPECT_EQ(node->mNode_Uses, 1);
  EXPECT_EQ(node->mNode_Refs, 1);
  // A strong reference raises both counts, so mNode_Uses never exceeds mNode_Refs here.
  EXPECT_EQ(node->AddStrongRef(env.get()), 2);
  EXPECT_EQ(node->mNode_Refs, 2);
  EXPECT_EQ(node->CutStrongRef(env.get()), 1);
  EXPECT_TRUE(node->IsOpenNode());
  // This cut frees the node, so afterwards only the heap's block count may be looked at, not the
  // node.
  EXPECT_EQ(node->CutStrongRef(env.get()), 0);
  EXPECT_EQ(env.heap.live, 0);

  node = NewHeapNode(env);
  EXPECT_EQ(node->AddWeakRef(env.get()), 2);
  // Of two references the strong one goes: mNode_Uses falls from 1 to 0 and shuts the node, while
  // mNode_Refs falls from 2 to 1 and keeps the block.
  EXPECT_EQ(node->CutStrongRef(env.get()), 1);  // closed, but its memory stays
  EXPECT_TRUE(node->IsShutNode());
  EXPECT_EQ(env.heap.live, 1);
  EXPECT_EQ(node->CutWeakRef(env.get()), 0);
  EXPECT_EQ(env.heap.live, 0);
  EXPECT_TRUE(env->Good());
}

TEST(MkNodeTest, CountsStopAtTheirLimitsWithoutWrappingOrFreeing) {
  TestEnv env;
  MkNode node(env.get(), MkUsage_kMember, nullptr);
  node.mNode_Refs = 65535;
  // With mNode_Refs full, a strong reference must move neither count. Raising mNode_Uses alone
  // would leave the two out of step, so the call returns the unchanged 1.
  EXPECT_EQ(node.AddStrongRef(env.get()), 1);
  EXPECT_EQ(node.mNode_Uses, 1);
  EXPECT_EQ(node.mNode_Refs, 65535);
  EXPECT_EQ(node.AddWeakRef(env.get()), 65535);
  EXPECT_EQ(env.hook.warnings, (std::vector<std::string>{"mNode_Refs overflow", "mNode_Refs overflow"}));
  EXPECT_TRUE(node.IsOpenNode());

  MkNode unused(env.get(), MkUsage_kMember, nullptr);
  // A cut at 0 has to warn and stay at 0; a 16-bit count that wrapped would read 65535 and hold
  // the node open.
  unused.mNode_Uses = 0;
  unused.CutStrongRef(env.get());
  EXPECT_TRUE(env.hook.HasWarning("mNode_Uses underflow"));
  EXPECT_EQ(unused.mNode_Uses, 0);
  EXPECT_TRUE(env->Good());
}

TEST(MkNodeTest, ANilHeapForAHeapNodeIsReported) {
  TestEnv env;
  MkNode node(env.get(), MkUsage_kHeap, nullptr);
  EXPECT_TRUE(env.hook.HasError("nil mNode_Heap"));
}

TEST(MkEnvTest, ErrorsAndWarningsAreCountedAndHandedToTheHook) {
  TestEnv env;
  env->NewWarning("w1");
  EXPECT_TRUE(env->Good());
  env->NewError("e1");
  env->NewError("e2");
  uint32_t errors = 0, warnings = 0;
  // Set to true beforehand, so the false found below proves that the call wrote the flag.
  bool abort = true;
  EXPECT_EQ(env->GetErrorCount(&errors, &abort), 0u);
  // The abort output is optional: nil is accepted and the count is still delivered.
  EXPECT_EQ(env->GetWarningCount(&warnings, nullptr), 0u);
  EXPECT_EQ(errors, 2u);
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(abort);
  EXPECT_EQ(env->mEnv_ErrorCode, kMkResult_Failure);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(env.hook.warnings, (std::vector<std::string>{"w1"}));
  // The two counts are cleared separately; dropping warnings leaves both errors in place.
  env->ClearWarnings();
  EXPECT_EQ(env->mEnv_WarningCount, 0);
  EXPECT_EQ(env->mEnv_ErrorCount, 2);
  env->ClearErrors();
  EXPECT_TRUE(env->Good());
  EXPECT_EQ(env->mEnv_ErrorCode, 0u);
}

TEST(MkEnvTest, AnErrorCountNeverWrapsBackToGood) {
  TestEnv env;
  // Without a hook the loop only counts, and no 70000 texts are collected.
  env->SetErrorHook(nullptr);
  for (int i = 0; i < 70000; ++i) env->NewError("e");
  EXPECT_TRUE(env->Bad());
  // A wrapping 16-bit count would show 70000 - 65536 = 4464 here, having passed through 0, which
  // reads as good.
  EXPECT_EQ(env->mEnv_ErrorCount, 65535);
}

TEST(MkEnvTest, AutoClearStartsEveryResolvedCallClean) {
  TestEnv env;
  env->NewError("e");
  env->NewWarning("w");
  EXPECT_EQ(MkEnv::FromMkEnv(env->AsMkEnv()), env.get());
  EXPECT_TRUE(env->Bad());  // auto-clear is off at first
  bool on = false;
  env->SetAutoClear(true);
  env->GetAutoClear(&on);
  EXPECT_TRUE(on);
  env->mEnv_AbortFlag = 1;
  // With auto-clear on, merely resolving the interface pointer resets the errors and warnings left
  // by earlier calls.
  EXPECT_EQ(MkEnv::FromMkEnv(env->AsMkEnv()), env.get());
  EXPECT_TRUE(env->Good());
  EXPECT_EQ(env->mEnv_WarningCount, 0);
  EXPECT_EQ(env->mEnv_AbortFlag, 1);  // the abort flag stays
  EXPECT_EQ(MkEnv::FromMkEnv(nullptr), nullptr);
  EXPECT_EQ(env->GetVerbose(nullptr), kMkResult_NilOut);
}

TEST(MkEnvTest, TextHelpers) {
  // A scope is written as its own character only where that is unambiguous: 'r' and ':' stand as
  // they are, while 0x80, 0 and the digit '1' become '^' and hex, so '1' gives ^31.
  struct Case {
    uint32_t id;
    uint32_t scope;
    const char* text;
  } cases[] = {
      {0x1A, 'r', "1A:r"}, {0, 0x80, "0:^80"}, {5, 0, "5:^0"}, {0xFFFFFFFF, ':', "FFFFFFFF::"}, {7, '1', "7:^31"}};
  for (const Case& c : cases) {
    char buffer[32];
    MkOid oid;
    oid.mOid_Id = c.id;
    oid.mOid_Scope = c.scope;
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(MkEnv::OidAsHex(buffer, oid), std::strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
  }
  char buffer[16];
  EXPECT_EQ(MkEnv::TokenAsHex(buffer, 0), 1u);
  EXPECT_STREQ(buffer, "0");
  EXPECT_EQ(MkEnv::TokenAsHex(buffer, 0xABC), 3u);
  EXPECT_STREQ(buffer, "ABC");
  EXPECT_EQ(MkEnv::HexToByte('a', 'F'), 0xAF);
  // A byte that is no hex digit counts as 0, so '4' with ')' gives 0x40.
  EXPECT_EQ(MkEnv::HexToByte('4', ')'), 0x40);

  TestEnv env;
  char small[3];
  MkYarn yarn;
  yarn.mYarn_Buf = small;
  yarn.mYarn_Size = sizeof(small);
  env->StringToYarn("hello", &yarn);
  // Text that does not fit is cut: of the 5 bytes, 3 fill the buffer without a terminator and
  // mYarn_More reports the 2 left over.
  EXPECT_EQ(yarn.mYarn_Fill, 3u);
  EXPECT_EQ(yarn.mYarn_More, 2u);
  EXPECT_EQ(std::string(small, 3), "hel");
  MkYarn empty;
  // A size with no buffer behind it must lead to no write, hence a fill of 0.
  empty.mYarn_Size = 10;
  env->StringToYarn("abc", &empty);
  EXPECT_EQ(empty.mYarn_Fill, 0u);
  env->StringToYarn("abc", nullptr);
  EXPECT_TRUE(env.hook.HasError("nil pointer"));
}

// An object whose close is observable.
class ProbeObject : public MkObject {
 public:
  ProbeObject(MkEnv* ev, IMorkHeap* heap, bool* closed)
      : MkObject(ev, MkUsage_kHeap, heap, 7, nullptr), closed_(closed) {}
  void CloseNode(MkEnv* ev) override {
    *closed_ = true;
    MkObject::CloseNode(ev);
  }

 private:
  // Points at a local of the test, which must outlive the object because closing writes through
  // it.
  bool* closed_;
};

TEST(MkObjectTest, InterfaceIdentityAndTheLastRelease) {
  TestEnv env;
  bool closed = false;
  void* block = MkNode::MakeNew(sizeof(ProbeObject), &env.heap, env.get());
  ProbeObject* object = new (block) ProbeObject(env.get(), &env.heap, &closed);
  EXPECT_EQ(object->mNode_ClassTag, MkTag_kObject);
  EXPECT_EQ(object->mObject_RefCount, 0u);
  // The interface count goes 0, 1 here, 2 with the query, then 1 and 0 with the releases; the node
  // counts are not involved.
  object->AddRef();

  void* face = nullptr;
  EXPECT_EQ(object->QueryInterface(kIID_IMorkUnknown, &face), 0u);
  // IMorkUnknown is answered with the IMorkObject face, so one object gives one pointer as its
  // identity.
  EXPECT_EQ(face, static_cast<IMorkObject*>(object));
  EXPECT_EQ(object->mObject_RefCount, 2u);
  // A failed query sets the output to nil and adds no reference, which is why two releases are
  // enough below.
  EXPECT_EQ(object->QueryInterface(kIID_IMorkTable, &face), kMkResult_NoInterface);
  EXPECT_EQ(face, nullptr);

  uint32_t weak = 0;
  object->MkNode::AddWeakRef(env.get());
  object->GetWeakRefCount(env->AsMkEnv(), &weak);
  // All references less strong ones: 2 - 1 = 1.
  EXPECT_EQ(weak, 1u);
  object->MkNode::CutWeakRef(env.get());

  EXPECT_EQ(object->Release(), 1u);
  EXPECT_FALSE(closed);
  EXPECT_EQ(object->Release(), 0u);  // closed while still open, then destroyed
  EXPECT_TRUE(closed);
  EXPECT_EQ(env.heap.live, 0);
}

TEST(MkObjectTest, TableQueryInterfaceWithoutAMatch) {
  const MkInterfaceEntry table[] = {{&kIID_IMorkObject, &MkFaceOf<MkObject, IMorkObject>}, {nullptr, nullptr}};
  MkObject object(MkUsage_kMember, nullptr, 0);
  // Starts non-nil so that the nil below shows the failed lookup overwrote it.
  void* out = &object;
  EXPECT_EQ(MorkTableQueryInterface(&object, kIID_IMorkEnv, &out, table), kMkResult_NoInterface);
  EXPECT_EQ(out, nullptr);
}

TEST(MkGlueTest, AFailingHeapReportsOutOfMemoryIntoTheEnvironment) {
  TestEnv env;
  // Makes the very first allocation give nothing.
  env.heap.failAfter = 0;
  EXPECT_EQ(MkNode::MakeNew(64, &env.heap, env.get()), nullptr);
  EXPECT_EQ(env.hook.errors, (std::vector<std::string>{"out of memory"}));
}

TEST(MkGlueDeathTest, RunningOutOfMemoryAbortsWithTheSize) {
  // 4096 is 0x1000, padded with zeros to 16 digits.
  EXPECT_DEATH(MorkOutOfMemoryAbort(4096), "out of memory: 0x0000000000001000 bytes requested");
}

}  // namespace
