#include "engine/framework/ItemResult.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {
namespace {

// Each code a writer answers keeps its value; kOperationWarnings never stands without a part named,
// and a value of no code is a failure.
TEST(ItemResultTest, CodesKeepTheirValuesAndAWarningNamesItsPart) {
  struct Case {
    OperationResultCode code;
    OperationResultCode kept;
    bool written;
    size_t partsNamed;
  };
  const Case cases[] = {
      {kOperationSucceeded, kOperationSucceeded, true, 0}, {kOperationAborted, kOperationAborted, false, 0},
      {kOperationFailed, kOperationFailed, false, 0},      {kOperationWarnings, kOperationWarnings, true, 1},
      {kOperationBusy, kOperationBusy, false, 0},          {7, kOperationFailed, false, 0},
  };
  for (const Case& c : cases) {
    const ItemResult result(c.code);
    EXPECT_EQ(c.kept, result.Code()) << c.code;
    EXPECT_TRUE(result == c.kept) << c.code;
    EXPECT_EQ(c.written, result.Written()) << c.code;
    EXPECT_EQ(c.partsNamed, result.LeftOut().size()) << c.code;
  }
  EXPECT_EQ(kOperationSucceeded, ItemResult().Code());
}

// A part left out makes a written item one written with loss, and stays with a result of any other
// code; the parts of a piece written on its own come along, each after where it was.
TEST(ItemResultTest, PartsLeftOutAreKeptWithTheirCause) {
  ItemResult written;
  written.AddLeftOut(L"attachment \"a.pdf\" could not be read");
  EXPECT_EQ(kOperationWarnings, written.Code());
  EXPECT_TRUE(written.Written());

  ItemResult inner;
  inner.AddLeftOut(L"its recipients");
  ItemResult whole;
  whole.AddLeftOutOf(ItemResult(), L"in \"x\": ");
  EXPECT_EQ(kOperationSucceeded, whole.Code());
  whole.AddLeftOutOf(inner, L"in \"x\": ");
  EXPECT_EQ(kOperationWarnings, whole.Code());
  EXPECT_EQ((std::vector<std::wstring>{L"in \"x\": its recipients"}), whole.LeftOut());

  ItemResult failed = ItemResult::Failed(L"its data cannot be read");
  failed.AddLeftOut(L"a part");
  EXPECT_EQ(kOperationFailed, failed.Code());
  EXPECT_FALSE(failed.Written());
  EXPECT_EQ(L"its data cannot be read", failed.Reason());
  std::ostringstream printed;
  printed << failed;
  EXPECT_EQ("code 2, its data cannot be read; left out: a part", printed.str());
}

// The import result of each: written with its parts, busy as a retry, anything else failed with
// its reason.
TEST(ItemResultTest, ImportResultsCarryTheCodeAndTheCause) {
  ItemResult lossy;
  lossy.AddLeftOut(L"a part");
  struct Case {
    ItemResult written;
    uint32_t code;
    std::string message;
    std::vector<std::wstring> leftOut;
  };
  const Case cases[] = {
      {ItemResult(), kImportWritten, "", {}},
      {lossy, kImportWritten, "", {L"a part"}},
      {ItemResult(kOperationBusy), kImportRetry, "", {}},
      {ItemResult::Failed(L"caf\u00e9 closed"), kImportFailed, "caf\xC3\xA9 closed", {}},
      {ItemResult(kOperationAborted), kImportCancelled, "", {}},
  };
  for (const Case& c : cases) {
    const AssetOperationResult result = ImportResultOf(c.written);
    EXPECT_EQ(c.code, result.code) << c.written;
    EXPECT_EQ(c.message, result.message) << c.written;
    EXPECT_EQ(c.leftOut, result.leftOut) << c.written;
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
