#include "Common/CommonLib/LibraryOnFirstUse.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Common/CommonLib/testing/DiagnosticCapture.h"

namespace {

using ZentrelCommon::LibraryOnFirstUse;

// A library that is missing, or lacks what the program calls, leaves the pointer null and says
// why on the diagnostic channel; the program then fails as the library fails when it cannot start.
TEST(LibraryOnFirstUse, ResolvesWhatTheLibraryHasAndNamesWhatIsMissing) {
  struct Case {
    const char* soname;
    const char* symbol;
    bool opened;
    bool resolved;
    const char* diagnostic;  // empty: none
  } const cases[] = {
      {"libz.so.1", "zlibVersion", true, true, ""},
      {"libz.so.1", "zip_open", true, false, "ERROR: libz.so.1 lacks zip_open\n"},
      {"libz-not-installed.so.1", "zlibVersion", false, false, "ERROR: libz-not-installed.so.1 could not be opened: "},
  };
  for (const Case& c : cases) {
    DiagnosticCapture capture;
    LibraryOnFirstUse library(c.soname);
    const char* (*version)() = nullptr;
    EXPECT_EQ(library.Opened(), c.opened) << c.soname;
    EXPECT_EQ(library.Resolve(c.symbol, version), c.resolved) << c.soname << " " << c.symbol;
    EXPECT_EQ(version != nullptr, c.resolved) << c.soname << " " << c.symbol;
    if (c.resolved) EXPECT_GT(std::strlen(version()), 0u);
    if (*c.diagnostic == '\0') {
      EXPECT_EQ(capture.Text(), "") << c.soname;
    } else {
      EXPECT_EQ(capture.Count(c.diagnostic), 1) << c.soname << ": " << capture.Text();
    }
  }
}

}  // namespace
