// The writer's exact text, in full and as an appended group, and round trips: stores built here,
// read from the reader's fixtures, and drawn at random, written (rewritten whole and committed
// incrementally) and read back with the same tables, rows and cells. A write that fails stops at
// its error and leaves a file that reads as it was before.
#include "mork/MkWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "mork/MkFactory.h"
#include "mork/MkTable.h"
#include "mork/mork_format.h"
#include "mork/testing/MorkTestSupport.h"

using mork_testing::StoreFixture;

namespace {

std::string Escaped(const std::string& bytes) {
  std::ostringstream out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out << c;
    } else {
      out << "\\x" << std::hex << int(c) << std::dec;
    }
  }
  return out.str();
}

// Every table (by scope and id) with its kind, priority, flags, meta row and rows in order, each
// row with its cells by column: what a reader of the store can see.
std::string Dump(StoreFixture& f) {
  MkEnv* ev = f.ev();
  auto rowText = [&](MkRow* row) {
    std::map<uint32_t, std::string> cells;
    for (uint32_t i = 0; i < row->mRow_Length; ++i) {
      const MkCell& cell = row->mRow_Cells[i];
      MkYarn yarn;
      MkAtom::AliasYarn(cell.mCell_Atom, &yarn);
      // An empty cell is how a removed column is written: readers see neither.
      if (yarn.mYarn_Fill) cells[cell.GetColumn()] = StoreFixture::Text(yarn);
    }
    std::ostringstream out;
    out << "  [" << std::hex << row->mRow_Oid.mOid_Id << ":" << row->mRow_Oid.mOid_Scope << std::dec;
    for (const auto& [column, value] : cells) out << " " << std::hex << column << std::dec << "=" << Escaped(value);
    out << "]\n";
    return out.str();
  };
  std::map<std::pair<uint32_t, uint32_t>, std::string> tables;
  MkMapIter spaces(ev, &f.store->mStore_RowSpaces);
  MkNode* node = nullptr;
  for (uint8_t* c = spaces.First(ev, nullptr, &node); c; c = spaces.Next(ev, nullptr, &node)) {
    MkRowSpace* space = static_cast<MkRowSpace*>(node);
    MkBeadMapIter iter(ev, &space->mRowSpace_Tables);
    for (MkBead* bead = iter.FirstBead(ev); bead; bead = iter.NextBead(ev)) {
      MkTable* table = static_cast<MkTable*>(bead);
      std::ostringstream out;
      out << "{" << std::hex << table->TableId() << ":" << space->SpaceScope() << " kind " << table->mTable_Kind
          << std::dec << " priority " << int(table->mTable_Priority) << " flags "
          << int(table->mTable_Flags & (MkTable_kUniqueBit | MkTable_kVerboseBit)) << "\n";
      if (table->mTable_MetaRow) out << " meta" << rowText(table->mTable_MetaRow);
      for (uint32_t i = 0; i < table->GetRowCount(); ++i) out << rowText(table->RowAt(i));
      tables[{space->SpaceScope(), table->TableId()}] = out.str();
    }
  }
  std::string text;
  for (const auto& [key, table] : tables) text += table;
  return text;
}

// Gives the store a writable file: a new, empty one, or the existing file at `path`.
void AttachFileTo(StoreFixture& f, const std::string& path, bool create) {
  if (create) std::remove(path.c_str());
  MkFile* file = create ? MkFile::CreateNewFile(f.ev(), &f.env.heap, path.c_str())
                        : MkFile::OpenOldFile(f.ev(), &f.env.heap, path.c_str(), false);
  ASSERT_NE(file, nullptr);
  file->AddRef();
  MkOpenPolicy policy;
  f.store->OpenStoreFile(f.ev(), !create, file, &policy);
  file->Release();
}

// Runs a job to its end; true when it did not break.
bool RunJob(IMorkEnv* mev, IMorkThumb* thumb) {
  bool done = false, broken = false;
  for (int steps = 0; thumb && !done && steps < 100; ++steps) thumb->DoMore(mev, nullptr, nullptr, &done, &broken);
  if (thumb) thumb->Release();
  return thumb && done && !broken;
}

class WriterTest : public ::testing::Test, public StoreFixture {
 protected:
  WriterTest() {
    path = ::testing::TempDir() + "mork_writer_test_" + std::to_string(::getpid());
    std::remove(path.c_str());
  }
  ~WriterTest() override {
    if (!path.empty()) std::remove(path.c_str());
  }

  void AttachFile(bool create) { AttachFileTo(*this, path, create); }
  bool Run(IMorkThumb* thumb) { return RunJob(mev(), thumb); }
  bool Commit() {
    IMorkThumb* thumb = nullptr;
    store->LargeCommit(mev(), &thumb);
    return Run(thumb);
  }
  bool CompressCommit() {
    IMorkThumb* thumb = nullptr;
    store->CompressCommit(mev(), &thumb);
    return Run(thumb);
  }
  std::string FileText() {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The file read back into a new store, dumped; empty when the parse broke.
  std::string Reread() {
    StoreFixture other;
    if (!other.Parse(FileText())) return "broken";
    return Dump(other);
  }
  MkRow* MakeRow(uint32_t scope, uint32_t id, const std::vector<std::pair<uint32_t, std::string>>& cells) {
    const MkOid oid{scope, id};
    MkRow* row = store->NewRowWithOid(ev(), &oid);
    for (const auto& [column, value] : cells) SetCell(row, column, value);
    return row;
  }
  void SetCell(MkRow* row, uint32_t column, const std::string& value) {
    const MkYarn yarn = Yarn(value);
    row->AddColumn(ev(), column, &yarn, store);
  }
  MkTable* MakeTable(uint32_t scope, uint32_t id, uint32_t kind) {
    return store->LazyGetRowSpace(ev(), scope)->NewTableWithTid(ev(), id, kind, nullptr);
  }

  std::string path;
};

const std::string kHeaderLine = std::string(mork_format::kHeader) + "\n";

TEST_F(WriterTest, ARewriteWritesTheWholeStore) {
  AttachFile(true);
  MkTable* table = MakeTable('r', 1, 'k');
  table->AddRow(ev(), MakeRow('r', 1, {{'a', "hello world"}, {'b', "ok"}}));
  table->AddRow(ev(), MakeRow('r', 2, {{'a', "x\n)"}}));
  ASSERT_TRUE(CompressCommit());
  EXPECT_EQ(FileText(), kHeaderLine +
                            "< <(a=c)> // (f=iso-8859-1)\n"
                            "  >\n"
                            "\n"
                            "<(80=hello world)(81=ok)(82=x$0A\\))>\n"
                            "{1:r {(k^6B:c)(s=9)} \n"
                            "  [1(^61^80)(^62=ok)]\n"
                            "  [2(^61^82)]}\n");
  EXPECT_EQ(Reread(), Dump(*this));
}

TEST_F(WriterTest, ACommitAppendsTheChangesAsAGroup) {
  AttachFile(true);
  MkTable* table = MakeTable(0x80, 1, 0xC4);
  table->mTable_Priority = 3;
  table->mTable_Flags |= MkTable_kUniqueBit;
  MkRow* first = MakeRow(0x80, 1, {{'a', "one"}, {'z', std::string(100, 'z')}});
  table->AddRow(ev(), first);
  for (uint32_t id = 2; id <= 4; ++id) table->AddRow(ev(), MakeRow(0x80, id, {}));  // room for one change
  MkRow* added = MakeRow(0x80, 5, {});
  ASSERT_TRUE(CompressCommit());
  ASSERT_GE(FileText().size(), 129u);  // long enough to be appended to
  const std::string before = FileText();
  table->AddRow(ev(), added);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(FileText(), before + "\n@$${1{@\n{1:^80 {(k^C4:c)(s=3u)} 5 }\n@$$}1}@\n");
  SetCell(first, 'b', "changed");
  ASSERT_TRUE(Commit());
  const std::string text = FileText();
  EXPECT_EQ(text.substr(text.rfind("\n@$${2{@")), "\n@$${2{@\n<(82=changed)>[1:^80(^62^82)]\n@$$}2}@\n");
  EXPECT_EQ(Reread(), Dump(*this));
}

TEST_F(WriterTest, ACleanStoreCommitsNothing) {
  AttachFile(true);
  MakeTable('r', 1, 'k')->AddRow(ev(), MakeRow('r', 1, {{'a', std::string(200, 'v')}}));
  ASSERT_TRUE(CompressCommit());
  const std::string before = FileText();
  IMorkThumb* thumb = nullptr;
  store->LargeCommit(mev(), &thumb);
  bool done = false, broken = false;
  thumb->DoMore(mev(), nullptr, nullptr, &done, &broken);
  EXPECT_TRUE(done);
  EXPECT_FALSE(broken);
  thumb->Release();
  EXPECT_EQ(FileText(), before);
}

TEST_F(WriterTest, LongValuesBreakAtTheLineLimitAndEscape) {
  AttachFile(true);
  std::string value(100, 'v');
  value[50] = ')';
  value[51] = char(0xE9);
  std::string big(1500, 'b');
  big[7] = '\n';
  MakeTable('r', 1, 'k')->AddRow(ev(), MakeRow('r', 1, {{'a', value}, {'b', big}}));
  ASSERT_TRUE(CompressCommit());
  const std::string text = FileText();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 81u) << line;
  EXPECT_NE(text.find("\\)$E9"), std::string::npos);
  EXPECT_NE(text.find("(^62\n    =bbbbbbb$0Abb"), std::string::npos) << text;  // over 1024 bytes: no book atom
  EXPECT_EQ(Reread(), Dump(*this));
}

TEST_F(WriterTest, NamedCellsInVerboseMode) {
  AttachFile(true);
  const uint32_t subject = store->StringToToken(ev(), "subject");
  MakeTable('r', 1, 'k')->AddRow(ev(), MakeRow('r', 1, {{subject, "hi there"}}));
  env->mEnv_Verbose = 1;
  ASSERT_TRUE(CompressCommit());
  EXPECT_NE(FileText().find("{1:r {/*r=0*/ (k^6B:c)(s=9)} \n  [1 /*r=1*/ (subject=hi there)]}"), std::string::npos)
      << FileText();
}

// Store operations with their ids, for the random round trips.
uint32_t StringToTokenOf(StoreFixture& f, const std::string& name) {
  return f.store->StringToToken(f.ev(), name.c_str());
}

TEST_F(WriterTest, RandomStoresRoundTripThroughRewritesAndCommits) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    StoreFixture f;
    AttachFileTo(f, path, true);
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    std::vector<uint32_t> columns = {'a', 'z'};
    for (const char* name : {"subject", "sender", "msgOffset", "x-y:z?", "flags"})
      columns.push_back(StringToTokenOf(f, name));
    const uint32_t scopes[] = {'r', StringToTokenOf(f, "ns:msg:db:row:scope:msgs:all")};
    auto value = [&] {
      std::string bytes;
      const uint32_t size = pick(10) == 0 ? 1025 + pick(3000) : pick(40);
      for (uint32_t i = 0; i < size; ++i) bytes += pick(4) == 0 ? char(pick(256)) : "ab)$\\ \n~("[pick(9)];
      return bytes;
    };
    std::vector<MkTable*> tables;
    for (uint32_t t = 0; t < 3; ++t)
      tables.push_back(f.store->LazyGetRowSpace(f.ev(), scopes[t % 2])->NewTableWithTid(f.ev(), t + 1, 'k', nullptr));
    auto change = [&](uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        MkTable* table = tables[pick(3)];
        const uint32_t scope = table->mTable_RowSpace->SpaceScope();
        const MkOid oid{scope, 1 + pick(60)};
        MkRow* row = f.store->NewRowWithOid(f.ev(), &oid);
        switch (pick(6)) {
          case 0:
            table->CutRow(f.ev(), row);
            break;
          case 1:
            row->CutColumn(f.ev(), columns[pick(uint32_t(columns.size()))]);
            break;
          case 2:
            if (table->GetRowCount()) table->MoveRow(f.ev(), row, 0, int32_t(pick(table->GetRowCount())));
            break;
          default: {
            const std::string bytes = value();
            const MkYarn yarn = StoreFixture::Yarn(bytes);
            row->AddColumn(f.ev(), columns[pick(uint32_t(columns.size()))], &yarn, f.store);
            table->AddRow(f.ev(), row);
          }
        }
      }
    };
    auto reread = [&] {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      StoreFixture other;
      return other.Parse(text.str()) ? Dump(other) : std::string("broken");
    };
    auto run = [&](bool compress) {
      IMorkThumb* thumb = nullptr;
      if (compress) {
        f.store->CompressCommit(f.mev(), &thumb);
      } else {
        f.store->LargeCommit(f.mev(), &thumb);
      }
      return RunJob(f.mev(), thumb);
    };
    change(80);
    ASSERT_TRUE(run(false));  // an empty file is rewritten whole
    ASSERT_EQ(reread(), Dump(f));
    for (int commit = 0; commit < 3; ++commit) {
      change(25);
      ASSERT_TRUE(run(false));
      ASSERT_EQ(reread(), Dump(f)) << "after commit " << commit;
    }
    change(10);
    ASSERT_TRUE(run(true));
    ASSERT_EQ(reread(), Dump(f));
    EXPECT_EQ(f.env.hook.errors, std::vector<std::string>());
  }
}

TEST_F(WriterTest, AFullDeviceIsReported) {
  path = "/dev/full";
  MkFile* file = MkFile::CreateNewFile(ev(), &env.heap, path.c_str());
  ASSERT_NE(file, nullptr);
  file->AddRef();
  MkOpenPolicy policy;
  store->OpenStoreFile(ev(), false, file, &policy);
  file->Release();
  MakeTable('r', 1, 'k')->AddRow(ev(), MakeRow('r', 1, {{'a', "v"}}));
  EXPECT_FALSE(CompressCommit());
  EXPECT_TRUE(env.hook.HasError("No space left on device"));
  path.clear();
}

// A file that takes only so many bytes and then fails as a full device does.
class CutFile : public MkStdioFile {
 public:
  CutFile(MkEnv* ev, IMorkHeap* heap, const char* path, uint32_t budget)
      : MkStdioFile(ev, MkUsage_kHeap, heap, heap, path, "rb+"), budget_(budget) {
    mFile_Frozen = 0;
  }
  MkResult Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) override {
    const uint32_t allowed = size < budget_ ? size : budget_;
    budget_ -= allowed;
    MkStdioFile::Write(mev, buf, allowed, outCount);
    std::fflush(mStdioFile_File);  // the device took these bytes
    MkEnv* ev = static_cast<MkEnv*>(mev);
    if (allowed < size) ev->NewError("No space left on device");
    return ev->mEnv_ErrorCode;
  }

 private:
  uint32_t budget_;
};

// A commit cut off at any byte leaves a file that reads as it did before the commit.
TEST_F(WriterTest, ACommitCutAtAnyByteLeavesTheFileAsItWas) {
  auto build = [&](StoreFixture& f) {
    AttachFileTo(f, path, true);
    MkTable* table = f.store->LazyGetRowSpace(f.ev(), 0x80)->NewTableWithTid(f.ev(), 1, 'k', nullptr);
    for (uint32_t id = 1; id <= 8; ++id) {
      const MkOid oid{0x80, id};
      MkRow* row = f.store->NewRowWithOid(f.ev(), &oid);
      const std::string value = "value " + std::to_string(id) + std::string(20, 'x');
      const MkYarn yarn = StoreFixture::Yarn(value);
      row->AddColumn(f.ev(), 'a', &yarn, f.store);
      table->AddRow(f.ev(), row);
    }
    IMorkThumb* thumb = nullptr;
    f.store->CompressCommit(f.mev(), &thumb);
    EXPECT_TRUE(RunJob(f.mev(), thumb));
    const MkOid oid{0x80, 3};
    const std::string changed = "changed $)\\\n";
    const MkYarn yarn = StoreFixture::Yarn(changed);
    f.store->NewRowWithOid(f.ev(), &oid)->AddColumn(f.ev(), 'b', &yarn, f.store);
    const MkOid added{0x80, 9};
    table->AddRow(f.ev(), f.store->NewRowWithOid(f.ev(), &added));
  };
  uint32_t whole = 0;
  std::string before, after;
  {
    StoreFixture f;
    build(f);
    before = Reread();
    whole = uint32_t(FileText().size());
    IMorkThumb* thumb = nullptr;
    f.store->LargeCommit(f.mev(), &thumb);
    ASSERT_TRUE(RunJob(f.mev(), thumb));
    after = Reread();
    ASSERT_NE(after, before);
  }
  const uint32_t group = uint32_t(FileText().size()) - whole;
  for (uint32_t budget = 0; budget < group; ++budget) {
    SCOPED_TRACE(budget);
    {
      StoreFixture f;
      build(f);
      void* block = MkNode::MakeNew(sizeof(CutFile), &f.env.heap, f.ev());
      CutFile* file = new (block) CutFile(f.ev(), &f.env.heap, path.c_str(), budget);
      file->AddRef();
      MkOpenPolicy policy;
      f.store->OpenStoreFile(f.ev(), false, file, &policy);
      file->Release();
      IMorkThumb* thumb = nullptr;
      f.store->LargeCommit(f.mev(), &thumb);
      EXPECT_FALSE(RunJob(f.mev(), thumb));
      EXPECT_TRUE(f.env.hook.HasError("No space left on device"));
    }  // the store and its file are closed: what they wrote is in the file
    // Only a group whose end marker reached the file is read.
    EXPECT_EQ(Reread(), FileText().find("@$$}1}@") == std::string::npos ? before : after);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files beside `path` that a rewrite made and left behind.
std::vector<std::string> RewriteLeftovers(const std::string& path) {
  const std::filesystem::path target(path);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != target.filename().string() && name.rfind(target.filename().string(), 0) == 0) names.push_back(name);
  }
  return names;
}

// Where a rewrite is cut: the operation (a write, a flush or the finish of the rewrite file, counted
// together in their order) that fails as a full device does, after a write has taken half its bytes.
struct RewriteCut {
  int failAt = -1;  // -1: nothing fails
  int steps = 0;    // operations seen
  std::string path, original;
  bool intactWhenCut = false;  // the file being replaced was whole at the moment of the failure

  bool Fails() {
    if (steps++ != failAt) return false;
    intactWhenCut = ReadFile(path) == original;
    return true;
  }
};

// The rewrite file as the store's file makes it, behind a file that fails where the cut says.
class CutBud : public MkFile {
 public:
  CutBud(MkEnv* ev, IMorkHeap* heap, IMorkFile* inner, RewriteCut* cut)
      : MkFile(ev, MkUsage_kHeap, heap, heap), inner_(inner), cut_(cut) {
    mFile_Active = 'A';
  }
  void CloseNode(MkEnv* ev) override {
    if (inner_) inner_->Release();
    inner_ = nullptr;
    MkFile::CloseNode(ev);
  }
  uint32_t Length(MkEnv* ev) override {
    uint32_t length = 0;
    inner_->Eof(ev, &length);
    return length;
  }
  MkResult Tell(IMorkEnv* mev, uint32_t* outPos) override { return inner_->Tell(mev, outPos); }
  MkResult Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) override { return inner_->Seek(mev, pos, outPos); }
  MkResult Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) override {
    return inner_->Read(mev, buf, size, outCount);
  }
  MkResult Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) override {
    if (!cut_->Fails()) return inner_->Write(mev, buf, size, outCount);
    inner_->Write(mev, buf, size / 2, outCount);
    return Fail(mev);
  }
  MkResult Flush(IMorkEnv* mev) override { return cut_->Fails() ? Fail(mev) : inner_->Flush(mev); }
  MkResult FinishRewrite(IMorkEnv* mev) override { return cut_->Fails() ? Fail(mev) : inner_->FinishRewrite(mev); }
  MkResult DelegateTo(IMorkEnv* mev, IMorkFile* file) override { return inner_->DelegateTo(mev, file); }
  MkResult BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) override {
    return inner_->BeginRewrite(mev, heap, acqBud);
  }

 private:
  static MkResult Fail(IMorkEnv* mev) {
    MkEnv* ev = static_cast<MkEnv*>(mev);
    ev->NewError("No space left on device");
    return ev->mEnv_ErrorCode;
  }
  IMorkFile* inner_;
  RewriteCut* cut_;
};

class CutRewriteFile : public MkStdioFile {
 public:
  CutRewriteFile(MkEnv* ev, IMorkHeap* heap, const char* path, RewriteCut* cut)
      : MkStdioFile(ev, MkUsage_kHeap, heap, heap, path, "rb+"), cut_(cut) {
    mFile_Frozen = 0;
  }
  MkResult BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) override {
    IMorkFile* inner = nullptr;
    MkStdioFile::BeginRewrite(mev, heap, &inner);
    MkEnv* ev = static_cast<MkEnv*>(mev);
    if (!inner) return ev->mEnv_ErrorCode;
    void* block = MkNode::MakeNew(sizeof(CutBud), heap, ev);
    CutBud* bud = new (block) CutBud(ev, heap, inner, cut_);
    bud->AddRef();
    *acqBud = bud;
    return ev->mEnv_ErrorCode;
  }

 private:
  RewriteCut* cut_;
};

// A rewrite cut at any write, flush or finish leaves the file it replaces whole (also at the moment
// of the failure, as a process stopped there would leave it) and nothing beside it; one that runs
// to its end leaves exactly the new text, with the file's permissions.
TEST_F(WriterTest, ARewriteCutAnywhereLeavesTheFileWholeOrReplaced) {
  // Over 16 KB of text, so that the rewrite writes through its stream several times.
  auto build = [](StoreFixture& f, bool changed) {
    MkTable* table = f.store->LazyGetRowSpace(f.ev(), 0x80)->NewTableWithTid(f.ev(), 1, 'k', nullptr);
    for (uint32_t id = 1; id <= 120; ++id) {
      const MkOid oid{0x80, id};
      MkRow* row = f.store->NewRowWithOid(f.ev(), &oid);
      const std::string value = (changed ? "new " : "old ") + std::to_string(id) + std::string(300, 'x');
      const MkYarn yarn = StoreFixture::Yarn(value);
      row->AddColumn(f.ev(), 'a', &yarn, f.store);
      table->AddRow(f.ev(), row);
    }
  };
  auto rewrite = [&](bool changed, RewriteCut* cut) {
    StoreFixture f;
    build(f, changed);
    if (!cut) {
      AttachFileTo(f, path, true);
      IMorkThumb* thumb = nullptr;
      f.store->CompressCommit(f.mev(), &thumb);
      return RunJob(f.mev(), thumb);
    }
    void* block = MkNode::MakeNew(sizeof(CutRewriteFile), &f.env.heap, f.ev());
    CutRewriteFile* file = new (block) CutRewriteFile(f.ev(), &f.env.heap, path.c_str(), cut);
    file->AddRef();
    MkOpenPolicy policy;
    f.store->OpenStoreFile(f.ev(), true, file, &policy);
    file->Release();
    IMorkThumb* thumb = nullptr;
    f.store->CompressCommit(f.mev(), &thumb);
    const bool done = RunJob(f.mev(), thumb);
    EXPECT_EQ(f.env.hook.HasError("No space left on device"), !done);
    return done;
  };
  ASSERT_TRUE(rewrite(true, nullptr));
  const std::string replaced = FileText();
  ASSERT_TRUE(rewrite(false, nullptr));
  const std::string original = FileText();
  ASSERT_GT(replaced.size(), 2u * 16384);

  RewriteCut whole;
  whole.path = path;
  ASSERT_TRUE(rewrite(true, &whole));
  ASSERT_GE(whole.steps, 5);  // three writes or more, the flushes and the finish
  for (int failAt = 0; failAt <= whole.steps; ++failAt) {
    SCOPED_TRACE(failAt);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << original; }
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    RewriteCut cut;
    cut.failAt = failAt;
    cut.path = path;
    cut.original = original;
    const bool done = rewrite(true, &cut);
    EXPECT_EQ(done, failAt == whole.steps);
    if (!done) {
      EXPECT_TRUE(cut.intactWhenCut);
    }
    EXPECT_EQ(FileText(), done ? replaced : original);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(RewriteLeftovers(path), std::vector<std::string>());
  }
}

// Through a symbolic link the file it names is rewritten; the link stays a link.
TEST_F(WriterTest, ARewriteThroughALinkReplacesTheFileItNames) {
  const std::string target = path + "-target";
  { std::ofstream(target, std::ios::binary) << kHeaderLine; }
  std::filesystem::permissions(target, std::filesystem::perms(0604));
  std::filesystem::create_symlink(target, path);
  AttachFile(false);
  MakeTable('r', 1, 'k')->AddRow(ev(), MakeRow('r', 1, {{'a', "linked"}}));
  ASSERT_TRUE(CompressCommit());
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_NE(ReadFile(target).find("linked"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0604));
  EXPECT_EQ(RewriteLeftovers(target), std::vector<std::string>());
  // The store's file goes on over the new content: a commit appends to it.
  MakeTable('r', 2, 'k')->AddRow(ev(), MakeRow('r', 2, {{'a', "appended"}}));
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Reread(), Dump(*this));
  std::remove(target.c_str());
}

// Every fixture of the reader that opens is written again whole and reads back the same.
TEST_F(WriterTest, StoresReadFromTheFixturesRoundTrip) {
  int written = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MORK_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    StoreFixture f;
    if (!f.Parse(text.str())) continue;
    SCOPED_TRACE(entry.path().filename().string());
    f.store->SetStoreAndAllSpacesCanDirty(f.ev(), true);
    AttachFileTo(f, path, true);
    IMorkThumb* thumb = nullptr;
    f.store->CompressCommit(f.mev(), &thumb);
    ASSERT_TRUE(RunJob(f.mev(), thumb));
    std::ifstream written_in(path, std::ios::binary);
    std::ostringstream again;
    again << written_in.rdbuf();
    StoreFixture other;
    ASSERT_TRUE(other.Parse(again.str())) << again.str();
    EXPECT_EQ(Dump(other), Dump(f));
    ++written;
  }
  EXPECT_GT(written, 10);
}

}  // namespace
