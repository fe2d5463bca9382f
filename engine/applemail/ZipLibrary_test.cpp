#include "engine/applemail/ZipLibrary.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>

#include "Common/CommonLib/testing/DiagnosticCapture.h"

namespace {

using ZentrelMIMEEngineCommon::kZipLibraryName;
using ZentrelMIMEEngineCommon::ZipLibraryOpens;

TEST(ZipLibrary, OpensOnlyALibraryThatHasEveryFunctionAndSaysWhyNot) {
  struct Case {
    const char* library;
    bool opens;
    const char* diagnostic;
  };
  const Case cases[] = {
      {kZipLibraryName, true, ""},
      {"libzip-not-installed.so.4", false, "ERROR: libzip-not-installed.so.4 could not be opened: "},
      {"libz.so.1", false, "ERROR: libz.so.1 lacks zip_open\n"},
  };
  for (const Case& c : cases) {
    DiagnosticCapture capture;
    EXPECT_EQ(ZipLibraryOpens(c.library), c.opens) << c.library;
    if (c.opens) {
      EXPECT_EQ(capture.Text(), "") << c.library;
    } else {
      EXPECT_EQ(capture.Count(c.diagnostic), 1) << c.library << ": " << capture.Text();
    }
  }
}

// Null archives and sources are what the functions give where the library could not be opened:
// acting on them fails without reaching for the library.
TEST(ZipLibrary, NothingIsDoneWithAnArchiveThatWasNotOpened) {
  EXPECT_EQ(zip_file_add(nullptr, "name", nullptr, ZIP_FL_ENC_UTF_8), -1);
  EXPECT_EQ(zip_close(nullptr), -1);
  zip_discard(nullptr);
  zip_source_free(nullptr);
}

}  // namespace
