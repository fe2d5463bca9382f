#include <gtest/gtest.h>
#include <zip.h>

namespace {

// Null archives and sources are what the functions give where the library could not be opened:
// acting on them fails without reaching for the library.
TEST(ZipLibrary, NothingIsDoneWithAnArchiveThatWasNotOpened) {
  EXPECT_EQ(zip_file_add(nullptr, "name", nullptr, ZIP_FL_ENC_UTF_8), -1);
  EXPECT_EQ(zip_close(nullptr), -1);
  zip_discard(nullptr);
  zip_source_free(nullptr);
}

}  // namespace
