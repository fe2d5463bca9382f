// The text reader's events, recorded by a parser subclass for every construct of the format:
// comments, escapes, line continuations, dicts with and without scopes, aliases, rows and cells in
// every form, tables, groups with and without their end, cut marks, and the warnings and errors
// of broken text, in the order they arise.
#include "mork/MkParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mork/mork_format.h"
#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::MemoryStream;
using mork_testing::TestEnv;
using Log = std::vector<std::string>;

// Writes upper case without a prefix or leading zeros: 0x1C gives "1C" and 0 gives "0". Ids given
// in either case in the input thus get one spelling in the log, so "aBc" is expected as ABC.
std::string Hex(uint32_t value) {
  std::ostringstream out;
  out << std::uppercase << std::hex << value;
  return out.str();
}

// Copies the buffer into printable text while the event runs, since the parser's buffers do not
// outlive it. The fill sets the length, not a terminator, so a zero byte inside a value shows up
// as \x00 and does not cut the text short.
std::string Bytes(const MkBuf& buf) {
  std::string text;
  const uint8_t* bytes = static_cast<const uint8_t*>(buf.mBuf_Body);
  for (uint32_t i = 0; i < buf.mBuf_Fill; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
      text += char(bytes[i]);
    } else {
      // Hex drops leading zeros, so bytes below 16 get one put back: 0x0A becomes \x0A and 0xFF
      // becomes \xFF, two digits each time.
      text += "\\x" + (bytes[i] < 16 ? "0" + Hex(bytes[i]) : Hex(bytes[i]));
    }
  }
  return text;
}

// A mid as written: its id, then ':' and its scope name, or ":^" and a scope in hex.
std::string Mid(const MkMid& mid) {
  std::string text = Hex(mid.mMid_Oid.mOid_Id);
  // A scope name takes precedence over a numeric scope. With neither, the bare id is returned,
  // which is how "[1]" comes to be logged as "row{ 1" and "[1:^80]" as "row{ 1:^80".
  if (mid.mMid_Buf) return text + ":" + Bytes(*mid.mMid_Buf);
  if (mid.mMid_Oid.mOid_Scope) text += ":^" + Hex(mid.mMid_Oid.mOid_Scope);
  return text;
}

// Writes every event, warning and error into one log, in the order they arise.
class RecordingParser : public MkParser, public IMorkErrorHook {
 public:
  // The same heap serves as the node's heap and the slot heap, so one count of live blocks covers
  // both. Member usage fits the tests, which keep the recorder as a local variable and never
  // delete it.
  RecordingParser(MkEnv* ev, IMorkHeap* heap, MkStream* stream)
      : MkParser(ev, MkUsage_kMember, heap, stream, 512, heap) {}

  void LookUpMidYarn(MkEnv*, const MkMid&, MkYarn*) override { log.push_back("look-up"); }
  void OnPortBegin(MkEnv*, const MkTextPlace&) override { log.push_back("port{"); }
  void OnPortEnd(MkEnv*, const MkTextSpan&) override { log.push_back("port-end"); }
  void OnGroupBegin(MkEnv*, const MkTextPlace&, uint32_t id) override {
    // Unlike the other events here, this one also writes to the base class: it marks the parser as
    // being inside a group. Keep the assignment when changing what is logged.
    mParser_InGroup = 1;
    log.push_back("group{ " + Hex(id));
  }
  void OnGroupCommit(MkEnv*, const MkTextSpan&) override { log.push_back("commit"); }
  void OnGroupAbort(MkEnv*, const MkTextSpan&) override { log.push_back("abort"); }
  void OnPortRowBegin(MkEnv*, const MkTextPlace&, const MkMid&, bool) override { log.push_back("port-row{"); }
  void OnPortRowEnd(MkEnv*, const MkTextSpan&) override { log.push_back("}port-row"); }
  void OnTableBegin(MkEnv*, const MkTextPlace&, const MkMid& mid, bool cut) override {
    // The cut flag goes before the id, as it does in the text, so "{-1:^80" is logged as "table{
    // -1:^80". OnRowBegin uses the same notation.
    log.push_back("table{ " + std::string(cut ? "-" : "") + Mid(mid));
  }
  void OnTableEnd(MkEnv*, const MkTextSpan&) override { log.push_back("}table"); }
  void OnMetaBegin(MkEnv*, const MkTextPlace&) override { log.push_back("meta{"); }
  void OnMetaEnd(MkEnv*, const MkTextSpan&) override { log.push_back("}meta"); }
  void OnRowCutMark(MkEnv*) override { log.push_back("row-cut"); }
  void OnRowBegin(MkEnv*, const MkTextPlace& place, const MkMid& mid, bool cut) override {
    // Places are left out of the log to keep the expected lists short. The line of the latest row
    // is kept aside instead, and a later row overwrites it.
    rowLine = place.mPlace_Line;
    log.push_back("row{ " + std::string(cut ? "-" : "") + Mid(mid));
  }
  void OnRowPosition(MkEnv*, uint32_t position) override { log.push_back("pos " + Hex(position)); }
  void OnRowEnd(MkEnv*, const MkTextSpan&) override { log.push_back("}row"); }
  void OnDictBegin(MkEnv*, const MkTextPlace&) override { log.push_back("dict{"); }
  void OnDictEnd(MkEnv*, const MkTextSpan&) override { log.push_back("}dict"); }
  void OnAlias(MkEnv*, const MkTextSpan&, const MkMid& mid) override {
    // An alias carries its value in the mid's buffer and not through OnValue, so the buffer is
    // read here without a null check. The parser has to supply it even for an empty value.
    log.push_back("alias " + Hex(mid.mMid_Oid.mOid_Id) + "='" + Bytes(*mid.mMid_Buf) + "'");
  }
  void OnCellCutMark(MkEnv*) override { log.push_back("cell-cut"); }
  void OnCellBegin(MkEnv*, const MkTextPlace&, const MkMid* mid, const MkBuf* name) override {
    // Comparing the two null tests checks that one of the pointers is given and the other is not.
    // The next line relies on this, since it dereferences name whenever mid is null.
    EXPECT_NE(mid == nullptr, name == nullptr);
    // A column given by id is logged with '^' and one given by name without it, so "(^81=x)" gives
    // "cell{ ^81" and "(a=c)" gives "cell{ a".
    log.push_back("cell{ " + (mid ? "^" + Mid(*mid) : Bytes(*name)));
  }
  void OnCellForm(MkEnv*, uint32_t form) override { log.push_back("form " + Hex(form)); }
  void OnCellEnd(MkEnv*, const MkTextSpan&) override { log.push_back("}cell"); }
  void OnValue(MkEnv*, const MkTextSpan&, const MkBuf& value) override { log.push_back("='" + Bytes(value) + "'"); }
  void OnValueMid(MkEnv*, const MkTextSpan&, const MkMid& mid) override { log.push_back("^" + Mid(mid)); }
  void OnRowMid(MkEnv*, const MkTextSpan&, const MkMid&) override { log.push_back("row-mid"); }
  void OnTableMid(MkEnv*, const MkTextSpan&, const MkMid&) override { log.push_back("table-mid"); }
  void OnPortGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnGroupGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnPortRowGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnTableGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnMetaGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnRowGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnDictGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnAliasGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }
  void OnCellGlitch(MkEnv*, const MkGlitch&) override { log.push_back("glitch"); }

  MkResult QueryInterface(const MkIid&, void** out) override {
    *out = nullptr;
    return kMkResult_NoInterface;
  }
  // The constant counts mean that taking or dropping a reference to the hook never destroys the
  // recorder. Its scope ends its life, so the environment must be given another hook before that
  // scope is left.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // Errors and warnings share the log with the events, so a test checks both their text and where
  // they fall. In "<x>", for example, the warning must stand between "dict{" and "}dict".
  MkResult OnErrorString(IMorkEnv*, const char* text) override {
    log.push_back(std::string("error: ") + text);
    return 0;
  }
  MkResult OnWarningString(IMorkEnv*, const char* text) override {
    log.push_back(std::string("warning: ") + text);
    return 0;
  }

  Log log;
  uint32_t rowLine = 0;
};

// What is left of a parse once its parser is gone. The log is a copy, so it can be examined after
// the parser, the stream and the environment have been destroyed.
struct Outcome {
  Log log;
  bool done = false;
  bool broken = false;
  uint32_t gained = 0;  // the largest value ParseMore returned
};

// Parses the bytes to their end and checks that the parser and its stream gave back every block.
Outcome Parse(const std::string& bytes, uint32_t* rowLine = nullptr, uint32_t bufferSize = 512) {
  // Declared outside the inner block so that the heap and the default hook outlive the parser and
  // the stream, and the heap can be counted after both are gone.
  TestEnv env;
  Outcome outcome;
  {
    MkStream* stream = MemoryStream(env.get(), &env.heap, bytes, bufferSize);
    RecordingParser parser(env.get(), &env.heap, stream);
    // Gives up the test's reference at once. The parser goes on reading the stream through its own
    // reference, so the stream's blocks must be freed by the parser's closing for the count at the
    // end to be zero.
    stream->Release();
    env->SetErrorHook(&parser);
    // The step limit turns a parser that never finishes into a failed check below instead of a
    // test that hangs. Each step reads one item, so an input of more than 10000 items would need a
    // higher limit.
    for (int steps = 0; !outcome.done && steps < 10000; ++steps) {
      const uint32_t gained = parser.ParseMore(env.get(), nullptr, &outcome.done, &outcome.broken);
      // The gain is reported step by step and need not be there on the last one, so the largest is
      // kept. It stays 0 when no step reports any.
      outcome.gained = std::max(outcome.gained, gained);
    }
    // Holds for broken input too: an error must end the parse as done as well as broken.
    EXPECT_TRUE(outcome.done);
    // Takes the recorder out of the environment while it still exists. Without this the
    // environment would keep a pointer to a destroyed hook when the block ends.
    env->SetErrorHook(&env.hook);
    parser.CloseNode(env.get());
    outcome.log = parser.log;
    if (rowLine) *rowLine = parser.rowLine;
  }
  // Checked after the block, when the parser's destructor has run. Buffers that grew for long
  // names or values, and those in use when an error ended the parse, have to be back by now.
  EXPECT_EQ(env.heap.live, 0);
  return outcome;
}

// One input with the complete log it must produce. The broken flag defaults to false, so the
// examples that end in an error are the ones that spell it out.
struct Example {
  const char* name;  // also the seed's file name in the fuzz corpus
  std::string text;
  Log log;
  bool broken = false;
};

// Must stay above kExamples, which copies it while being built: variables of one source file that
// are initialized at startup are initialized in the order of their definitions.
const std::string kHeader = std::string(mork_format::kHeader) + "\n";

// Every example of the format, as the reader reports it. A step that meets the end of the input
// between items raises the port end; one whose item runs into it (a row looks for its position
// after its ']') reports done without it.
const Example kExamples[] = {
    {"empty", "", {"port-end"}},
    {"header_lf", kHeader, {"port-end"}},
    {"header_crlf", std::string(mork_format::kHeader) + "\r\n", {"port-end"}},
    {"header_alone", mork_format::kHeader, {"port-end"}},
    {"nested_comment", "/* a /* b */ c */ <>", {"dict{", "}dict", "port-end"}},
    {"line_comment", "// x\r<> // y", {"dict{", "}dict", "port-end"}},
    {"unclosed_comment", "<>/* a /* b */", {"dict{", "}dict", "warning: EOF before end of comment", "port-end"}},
    {"slash_without_star", "/ <>", {"warning: expected / or *", "dict{", "}dict", "port-end"}},
    {"backslash_without_break",
     "\\ <>\\\n<>",
     {"warning: expected linebreak", "dict{", "}dict", "dict{", "}dict", "port-end"}},
    {"escapes",
     "<(80=a\\)b)(81=$41$42)(82=$4)x)(83=\\\\\\$$7e$zz)>",
     {"dict{", "alias 80='a)b'", "alias 81='AB'", "alias 82='@x'", "alias 83='\\$~S'", "}dict", "port-end"}},
    {"continuations",
     "<(80=ab\\\ncd)(81=ab\\\n)(82=x\\\r\n$41)(83=y\\\n\\\r\\z)>",
     {"dict{", "alias 80='abcd'", "alias 81='ab'", "alias 82='xA'", "alias 83='yz'", "}dict", "port-end"}},
    {"raw_bytes_in_values",
     std::string("<(80=a\0b\xFF\n c)>", 14),
     {"dict{", "alias 80='a\\x00b\\xFF\\x0A c'", "}dict", "port-end"}},
    {"nine_digit_id", "<(123456789=x)(aBc=y)>", {"dict{", "alias 23456789='x'", "alias ABC='y'", "}dict", "port-end"}},
    {"alias_spacing",
     "<(81= x)(82 =y)(83\n=z)>",
     {"dict{", "alias 81=' x'", "alias 82='y'", "alias 83='z'", "}dict", "port-end"}},
    {"alias_forms", "<(84 <(f=X)>=y)(85<(f^A0)>=z)>", {"dict{", "alias 84='y'", "alias 85='z'", "}dict", "port-end"}},
    {"alias_form_broken",
     "<(86<(f=1)]=v)>",
     {"dict{", "warning: unexpected byte in dict form", "alias 86='v'", "}dict", "port-end"}},
    {"alias_without_value",
     "<(87 x)>",
     {"dict{", "warning: expected '='", "warning: unexpected byte in dict", "warning: unexpected byte in dict", "}dict",
      "port-end"}},
    {"dict_meta",
     "< <(a=c)> (80=name)>",
     {"dict{", "meta{", "cell{ a", "='c'", "}cell", "}meta", "alias 80='name'", "}dict", "port-end"}},
    {"dict_unexpected", "<x>", {"dict{", "warning: unexpected byte in dict", "}dict", "port-end"}},
    {"row_cells", "[1:^80(^81=x)]", {"row{ 1:^80", "cell{ ^81", "='x'", "}cell", "}row"}},
    {"row_cut_all", "[-1]", {"row{ -1", "}row"}},
    {"row_scope_name",
     "[2:m(name^A1:v)(^B0:^7A=)]",
     {"row{ 2:m", "cell{ name", "^A1:v", "}cell", "cell{ ^B0:^7A", "=''", "}cell", "}row"}},
    {"row_meta_and_cut_cell",
     "[1 [(^80=m)] -(^81=) ]",
     {"row{ 1", "meta{", "cell{ ^80", "='m'", "}cell", "}meta", "cell-cut", "cell{ ^81", "=''", "}cell", "}row"}},
    {"row_position", "[1]!5 <>", {"row{ 1", "pos 5", "}row", "dict{", "}dict", "port-end"}},
    {"row_unexpected", "[1 x]", {"row{ 1", "warning: unexpected byte in row", "}row"}},
    {"row_without_id", "[x]", {"warning: expected hex digit", "row{ 0", "warning: unexpected byte in row", "}row"}},
    {"row_at_end", "[", {"warning: eof instead of hex", "row{ 0", "}row"}},
    {"cell_at_end", "[1(", {"row{ 1", "warning: unexpected eof", "}row"}},
    {"value_at_end", "[1(^80=abc", {"row{ 1", "cell{ ^80", "warning: unexpected eof", "='abc'", "}cell", "}row"}},
    {"escape_at_end", "[1(^80=ab$4", {"row{ 1", "cell{ ^80", "warning: unexpected eof", "='ab'", "}cell", "}row"}},
    {"table_cut_all",
     "{-1:^80 {(k=x)} }",
     {"table{ -1:^80", "meta{", "cell{ k", "='x'", "}cell", "}meta", "}table", "port-end"}},
    {"table_body",
     "{1:^80 - 2 3!0 }",
     {"table{ 1:^80", "row-cut", "row{ 2", "}row", "row{ 3", "pos 0", "}row", "}table", "port-end"}},
    {"table_meta_rows",
     "{1:^80 {(k^C4:c) 1C [1D(^80=m)]} 1E:^80 }",
     {"table{ 1:^80", "meta{", "cell{ k", "^C4:c", "}cell", "row{ 1C", "}row", "row{ 1D", "cell{ ^80", "='m'", "}cell",
      "}row", "}meta", "row{ 1E:^80", "}row", "}table", "port-end"}},
    {"table_form_cells",
     "{1:^80 {(f=X)(f^41)} }",
     {"table{ 1:^80", "meta{", "form 58", "form 41", "}meta", "}table", "port-end"}},
    {"table_form_broken",
     "{1 {(f^41]} }",
     {"table{ 1", "meta{", "warning: unexpected byte in cell form", "}meta", "}table", "port-end"}},
    {"table_unexpected",
     "{1 x {>} }",
     {"table{ 1", "warning: unexpected byte in table", "meta{", "warning: unexpected byte in meta", "}meta", "}table",
      "port-end"}},
    {"table_at_end", "{1:^80 [1]", {"table{ 1:^80", "row{ 1", "}row", "}table"}},
    {"top_level_unexpected",
     std::string("<>\0x<>", 6),
     {"dict{", "}dict", "warning: unexpected byte in ReadContent()", "warning: unexpected byte in ReadContent()",
      "dict{", "}dict", "port-end"}},
    {"line_breaks", "\r\n\n\r\r[1]", {"row{ 1", "}row"}},
    {"group",
     "@$${1{@[1(^80=a)][2(^80=b)]@$$}1}@",
     {"group{ 1", "row{ 1", "cell{ ^80", "='a'", "}cell", "}row", "commit", "row{ 2", "cell{ ^80", "='b'", "}cell",
      "}row", "port-end"}},
    {"group_without_end", "<>@$${2{@[1(^80=a)]", {"dict{", "}dict"}},
    {"group_aborted_at_end", "<>@$${2{@[1(^80=a)]@$$}~~}@", {"dict{", "}dict", "port-end"}},
    {"group_after_abort", "@$${2{@[1]@$$}~~}@@$${3{@[2]@$$}3}@", {"group{ 3", "row{ 2", "}row", "commit", "port-end"}},
    {"group_id_mismatch", "@$${1{@[1]@$$}2}@", {"error: end group id mismatch", "port-end"}, true},
    {"group_nested", "@$${1{@@$${2{@[1]@$$}2}@@$$}1}@", {"error: expected '}' after @$$", "port-end"}, true},
    {"group_start_without_brace", "@$${1x", {"error: expected '{' after @$$id", "port-end"}, true},
    {"group_start_without_at", "@$${1{x", {"error: expected '@' after @$${id{", "port-end"}, true},
    {"group_end_without_brace", "@$${1{@[1]@$$}1x@", {"error: expected '}' after @$$}id", "port-end"}, true},
    {"group_end_without_at", "@$${1{@[1]@$$}1}x", {"error: expected '@' after @$$}id}", "port-end"}, true},
    {"group_bad_abort", "@$${1{@[1]@$$}~x}@", {"error: byte not in expected pattern", "port-end"}, true},
    {"at_without_dollars", "@x", {"error: byte not in expected pattern", "port-end"}, true},
    {"group_start_cut", "<>@$${1", {"dict{", "}dict", "warning: eof instead of hex"}},
    {"group_end_cut", "<>@$${1{@<>@$$}1}", {"dict{", "}dict"}},
    {"group_abort_cut", "<>@$${1{@<>@$$}~~", {"dict{", "}dict"}},
    {"group_end_outside", "@$$}1}@", {"error: unmatched @$$} outside any group", "port-end"}, true},
    {"at_dollars_other", "@$$x", {"error: expected '{' or '}' after @$$", "port-end"}, true},
    {"cell_space_before_column", "[1( ^80=x)]", {"row{ 1", "error: not a name char", "}row", "port-end"}, true},
    {"cell_digit_in_name",
     "[1(a1=x)]",
     {"row{ 1", "cell{ a", "error: unknown cell syntax", "}cell", "}row", "port-end"},
     true},
    {"cell_quoted",
     "[1(^80\"x\")]",
     {"row{ 1", "cell{ ^80", "error: cell syntax not yet supported", "}cell", "}row", "port-end"},
     true},
    {"cell_table_value",
     "[1(^80 t)]",
     {"row{ 1", "cell{ ^80", "error: cell syntax not yet supported", "}cell", "}row", "port-end"},
     true},
    {"cell_mid_unclosed",
     "[1(^80^81 x)]",
     {"row{ 1", "cell{ ^80", "error: expected ')' after cell ^ID value", "}cell", "}row", "port-end"},
     true},
    {"mid_bad_scope", "[1:(k=v)]", {"error: expected name or hex after ':' following ID", "port-end"}, true},
};

// Makes each example a test of its own, so one failing input does not hide the results of the
// others.
class ParserExampleTest : public ::testing::TestWithParam<Example> {};

TEST_P(ParserExampleTest, RaisesItsEvents) {
  const Example& example = GetParam();
  const Outcome outcome = Parse(example.text);
  // The whole log is compared, so an extra, missing or misplaced event fails as surely as a wrong
  // one. This also catches events raised after an error, such as the "}cell" and "}row" that close
  // the parts still open.
  EXPECT_EQ(outcome.log, example.log);
  EXPECT_EQ(outcome.broken, example.broken);
}

// The example's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Examples, ParserExampleTest, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParserTest, TheFirstStepOnlyPositionsTheStream) {
  TestEnv env;
  const std::string bytes = "<>[1]";
  MkStream* stream = MemoryStream(env.get(), &env.heap, bytes);
  RecordingParser parser(env.get(), &env.heap, stream);
  stream->Release();
  // Both flags start out true so that the false values checked below must have been written by
  // ParseMore and cannot be left over from here.
  bool done = true, broken = true;
  uint32_t pos = 99;
  EXPECT_EQ(parser.ParseMore(env.get(), &pos, &done, &broken), 0u);
  EXPECT_FALSE(done);
  EXPECT_FALSE(broken);
  EXPECT_TRUE(parser.log.empty());
  // The second step reads the dict and stops, leaving the row that follows it for the next call.
  parser.ParseMore(env.get(), &pos, &done, &broken);
  EXPECT_EQ(parser.log, (Log{"dict{", "}dict"}));
  EXPECT_FALSE(done);
  // The third step reads the row and meets the end of the input while looking for a position after
  // the ']', so this same call reports done.
  parser.ParseMore(env.get(), &pos, &done, &broken);
  EXPECT_TRUE(done);
  EXPECT_FALSE(broken);
  // A finished parse only reports.
  parser.ParseMore(env.get(), &pos, &done, &broken);
  // The log equals what the third step left: the fourth call adds neither a second row nor a
  // "port-end".
  EXPECT_EQ(parser.log, (Log{"dict{", "}dict", "row{ 1", "}row"}));
  parser.CloseNode(env.get());
  EXPECT_EQ(env.heap.live, 0);
}

TEST(ParserTest, LinesAreCountedForEveryKindOfBreak) {
  uint32_t line = 0;
  // A CR and LF side by side count as one break in either order. The opening "\r\n\n\r\r" is
  // therefore CR LF, LF CR and CR, three breaks. The block comment holds a fourth, the line
  // comment ends with a fifth, and the continuation's CR LF is the sixth.
  Parse("\r\n\n\r\r/* \n */// x\n\\\r\n[1]", &line);
  EXPECT_EQ(line, 6u);
}

TEST(ParserTest, OnlyGroupsMoveTheReportedPosition) {
  for (const Example& example : kExamples) {
    const Outcome outcome = Parse(example.text);
    // Examples that open a group are skipped, as their gain depends on how far the group gets.
    // Those with a stray group end or a malformed '@' have no opening and must still report 0.
    if (example.text.find("@$${") == std::string::npos) {
      EXPECT_EQ(outcome.gained, 0u) << example.name;
    }
  }
  // The counterpart of the loop: a complete group must yield a gain, so a parser that returned 0
  // for everything would fail here.
  EXPECT_GT(Parse("<>\n@$${1{@<>@$$}1}@").gained, 0u);
}

TEST(ParserTest, LongNamesAndValuesAreReadWhole) {
  const std::string name(5000, 'n');
  std::string value;
  // Cycles through the 94 printable characters from 0x21 to 0x7E. Bytes leaves all of them as they
  // are, so the logged value can be compared with this string directly.
  for (int i = 0; i < 70000; ++i) value += char(i % 94 + 0x21);
  std::string escaped;
  // These three would not be read as themselves in a value: ')' ends it, '\' escapes the next
  // character and '$' starts a hex byte. Each gets a backslash, which the reader must remove
  // again.
  for (char c : value) escaped += (c == ')' || c == '\\' || c == '$') ? "\\" + std::string(1, c) : std::string(1, c);
  const Outcome outcome = Parse("[1(" + name + "=" + escaped + ")]");
  // The five entries are the row's begin, the cell's begin, the value, the cell's end and the
  // row's end. It is an assertion because the next lines index into the log.
  ASSERT_EQ(outcome.log.size(), 5u);
  EXPECT_EQ(outcome.log[1], "cell{ " + name);
  EXPECT_EQ(outcome.log[2], "='" + value + "'");
}

// Ids, values and group ends are read from the stream's buffer where they stand whole, and byte by
// byte where they run past its end: both read the same, wherever the buffer ends.
TEST(ParserTest, TextAcrossTheBufferEndReadsAsWithinIt) {
  // The table stays open here so that the 300 rows fall inside it. Its closing '}' is added when
  // the pieces are joined, just before the group's end.
  std::string dict = "<", rows = "{1:^80 {(k^81:c)}\n";
  for (uint32_t i = 0; i < 300; ++i) {
    const std::string id = Hex(0x1000 + i * 37);
    // Lengths run from 0 to 22, so empty values occur as well, and the uneven record sizes make
    // the buffer's end fall at varying points of ids and values.
    const std::string text(i % 23, char('a' + i % 26));
    // Every fifth alias gets an escaped tail and so cannot be read as a plain one. For i = 0 the
    // text is empty and the id is 1000, so the alias is "(1000=$41\)x)" and its value reads as
    // "A)x".
    dict += "(" + id + "=" + text + (i % 5 ? "" : "$41\\)x") + ")";
    // Each row has both plain cell forms, an id value such as "(^1000^1000)" and a text value such
    // as "(^82=b)".
    rows += "[" + Hex(i + 1) + "(^" + id + "^" + id + ")(^82=" + text + ")]";
  }
  const std::string bytes = kHeader + dict + ">\n@$${A{@" + rows + "}\n@$$}A}@\n";
  // The reference parse is meaningful if the whole input fits into one buffer; input that outgrew
  // it would be split in both parses.
  ASSERT_LT(bytes.size(), MkStream::kMaxBufSize);
  const Outcome whole = Parse(bytes, nullptr, MkStream::kMaxBufSize);
  ASSERT_FALSE(whole.broken);
  EXPECT_EQ(std::count(whole.log.begin(), whole.log.end(), "}row"), 300);
  // Entry 0 is "dict{", because the header line raises no event. Checking one escaped value by
  // hand keeps the comparison below from passing on two logs that are wrong in the same way.
  EXPECT_EQ(whole.log[1], "alias 1000='A)x'");
  // The leading spaces raise no events, but they shift the text against the 512-byte buffer, so
  // its ends cut through different ids and values in each round.
  for (const std::string& head : {std::string(), std::string(" "), std::string(200, ' ')}) {
    const Outcome pieces = Parse(head + bytes);
    EXPECT_EQ(pieces.log, whole.log) << head.size();
    EXPECT_EQ(pieces.broken, whole.broken);
  }
}

// A file over bytes in memory that counts the bytes read from it.
class CountingMemoryFile : public MkStdioFile {
 public:
  // The file reads from the string's own memory and does not copy it, so the string must outlive
  // the file and stay unchanged. The const_cast is needed for fmemopen's signature; the "rb" mode
  // keeps the bytes from being written.
  CountingMemoryFile(MkEnv* ev, IMorkHeap* heap, const std::string& bytes)
      : MkStdioFile(ev, MkUsage_kHeap, heap, heap, ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"),
                    "memory", true) {
    mFile_IoOpen = 'O';
  }
  MkResult Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) override {
    const MkResult result = MkStdioFile::Read(mev, buf, size, outCount);
    // Adds what the base class reports as read and not what was asked for, so a short read at the
    // end of the file is not overcounted. The caller must pass a count pointer.
    read += *outCount;
    return result;
  }

  uint64_t read = 0;
};

// A group is looked through to its end before it is read, and then read from the bytes already in
// the stream's buffer: a file of many small groups is read from its file about once, not once a
// buffer for each group.
TEST(ParserTest, SmallGroupsAreReadFromTheBufferedBytes) {
  std::string bytes = kHeader + "<(80=subject)>\n{1:^80 {(k^81:c)}}\n";
  const uint32_t groups = 2000;
  for (uint32_t group = 1; group <= groups; ++group) {
    // Group 1 becomes "@$${1{@{1:^80 [1(^80=s1)]}@$$}1}@", about 40 bytes. All the groups together
    // come to some 83 KB, more than the 64 KiB buffer below, so at least one refill falls among
    // them.
    bytes += "@$${" + Hex(group) + "{@{1:^80 [" + Hex(group) + "(^80=s" + Hex(group) + ")]}@$$}" + Hex(group) + "}@\n";
  }
  // A last group that ends in an abort. It is well formed, so the parse does not break, but its
  // row must not reach the log.
  bytes += "@$${FFFF{@[1(^80=aborted)]@$$}~~}@\n";
  TestEnv env;
  void* block = MkNode::MakeNew(sizeof(CountingMemoryFile), &env.heap, env.get());
  CountingMemoryFile* file = new (block) CountingMemoryFile(env.get(), &env.heap, bytes);
  // The test's own reference keeps the file alive after the parser is closed, so that its byte
  // count can still be read.
  file->AddRef();
  block = MkNode::MakeNew(sizeof(MkStream), &env.heap, env.get());
  MkStream* stream = new (block) MkStream(env.get(), MkUsage_kHeap, &env.heap, file, 64 * 1024, true);
  stream->AddRef();
  {
    RecordingParser parser(env.get(), &env.heap, stream);
    env->SetErrorHook(&parser);
    bool done = false, broken = false;
    while (!done) parser.ParseMore(env.get(), nullptr, &done, &broken);
    env->SetErrorHook(&env.hook);
    EXPECT_FALSE(broken);
    EXPECT_EQ(std::count(parser.log.begin(), parser.log.end(), "commit"), groups);
    // One row for each committed group; the aborted group's row would make it one more.
    EXPECT_EQ(std::count(parser.log.begin(), parser.log.end(), "}row"), groups);
    EXPECT_EQ(std::count(parser.log.begin(), parser.log.end(), "='aborted'"), 0);
    parser.CloseNode(env.get());
  }
  // Allows for some bytes being read twice around a refill. Filling the 64 KiB buffer anew for
  // each of the 2000 groups would come to over 100 MB, against a limit of about 166 KB.
  EXPECT_LE(file->read, 2 * bytes.size());
  stream->Release();
  file->Release();
  EXPECT_EQ(env.heap.live, 0);
}

TEST(ParserTest, DeepNestingEndsTheParseBroken) {
  std::string bytes = "{1 ";
  // Each round opens a row and a meta part inside it, two levels, so the text asks for 2001 levels
  // counting the table. Nothing is closed, so the parser has to stop on its own limit.
  for (int i = 0; i < 1000; ++i) bytes += "[1 [";
  const Outcome outcome = Parse(bytes);
  EXPECT_TRUE(outcome.broken);
  // Searched for and not expected last, because the events that close the parts still open may
  // follow the error.
  EXPECT_NE(std::find(outcome.log.begin(), outcome.log.end(), "error: too deeply nested"), outcome.log.end());
}

// Every example is a seed of the reader's fuzz target, byte for byte.
TEST(ParserTest, EveryExampleSeedsTheFuzzTarget) {
  // The directory comes from the build as a macro. Adding, renaming or changing an example means
  // doing the same to the file of that name there.
  const std::filesystem::path corpus = MORK_FUZZ_CORPUS_DIR;
  for (const Example& example : kExamples) {
    // Binary mode matters because examples hold CR LF pairs and zero bytes, which must be compared
    // unchanged. A seed that cannot be opened reads as empty text and so differs from any example
    // that has text.
    std::ifstream in(corpus / example.name, std::ios::binary);
    std::ostringstream seed;
    seed << in.rdbuf();
    EXPECT_EQ(seed.str(), example.text) << "seed " << example.name << " differs from its example";
  }
}

}  // namespace
