/*
 * Checks how open_database chooses a variant, which damaged headers it refuses and with what
 * error, and how header and root fields travel between the file and memory. Each test builds a
 * file image with PstFixture, writes it to a temporary folder and opens it. Tests of writing
 * change a copy of the fixture in the same way and compare its whole image with the file, so a
 * stray byte shows up as well as a missing one. The typed tests run once per variant and expect an
 * exception and an untouched file where the format is not writable.
 */
#include "pst/ndb/database_impl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::database_impl;
using pstcore::ost2013_type;

TEST(open_database, SelectsTheVariantByFormatVersion) {
  struct Case {
    PstVariant layout;
    uint16_t version;
    const char* expected;  // nullptr: no variant accepts it
  };
  const Case cases[] = {
      {PstVariant::kAnsi, 14, "ANSI"},        {PstVariant::kAnsi, 15, "ANSI"},
      {PstVariant::kUnicode, 20, "Unicode"},  {PstVariant::kUnicode, 21, "Unicode"},
      {PstVariant::kUnicode, 22, "Unicode"},  {PstVariant::kUnicode, 23, "Unicode"},
      {PstVariant::kUnicode, 24, nullptr},    {PstVariant::kUnicode, 30, nullptr},
      {PstVariant::kUnicode, 35, nullptr},    {PstVariant::kOst2013, 36, "OST-2013"},
      {PstVariant::kOst2013, 37, "OST-2013"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    PstFixture fixture(c.layout, c.version);
    // A version that no variant accepts gives a null pointer here, not an exception: versions 24,
    // 30 and 35 must come back empty.
    auto db = pstcore::open_database(Wide(folder.Write("file.pst", fixture.Image())), true);
    const char* opened = nullptr;
    // The three instantiations are unrelated classes, so at most one cast succeeds. With a null db
    // none does, `opened` stays nullptr, and EXPECT_STREQ takes two null pointers as equal.
    if (boost::dynamic_pointer_cast<database_impl<unsigned int>>(db)) opened = "ANSI";
    if (boost::dynamic_pointer_cast<database_impl<unsigned long long>>(db)) opened = "Unicode";
    if (boost::dynamic_pointer_cast<database_impl<ost2013_type>>(db)) opened = "OST-2013";
    EXPECT_STREQ(opened, c.expected);
    if (db) {
      EXPECT_EQ(db->get_format_version(), c.version);
      EXPECT_EQ(db->get_client_version(), 19);
    }
  }
}

TEST(open_database, MissingFileThrowsFopenFailed) {
  TempFolder folder;
  try {
    pstcore::open_database(Wide(folder.File("missing.pst")), true);
    FAIL() << "no exception";
  } catch (const pstcore::io_error& e) {
    // One side is a std::string, so the texts are compared and not the pointers. The message must
    // carry the path as narrow text although it was passed in wide.
    EXPECT_EQ(e.what(), "fopen failed: " + folder.File("missing.pst") + ": No such file or directory");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(open_database, TakesAWidePathAsUtf8) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  // The bytes C3 A9 are U+00E9 in UTF-8. A hex escape runs on as long as hex digits follow; it
  // ends here because 't' and '.' are not hex digits.
  folder.Write("\xC3\xA9t\xC3\xA9.pst", fixture.Image());  // "été.pst"
  EXPECT_TRUE(pstcore::open_database(Wide(folder.Path().string()) + L"/\u00E9t\u00E9.pst", true));
}

TEST(open_database, FileShorterThanTheHeaderOfTheTriedVariantIsCorrupt) {
  // ANSI reads 512 bytes and rejects version 23; Unicode then finds no room for its 568. A file
  // shorter than any header is refused by the first variant tried.
  TempFolder folder;
  // 520 lies between the two header sizes, so it gets past the ANSI read and fails in the second
  // variant; 100 and 0 already fail in the first. The message must be the same for all three.
  for (const size_t size : {520, 100, 0}) {
    const std::string path = folder.Write("short.pst", PstFixture(PstVariant::kUnicode).Image().substr(0, size));
    try {
      pstcore::open_database(Wide(path), true);
      ADD_FAILURE() << "no exception at " << size;
    } catch (const pstcore::database_corrupt& e) {
      EXPECT_STREQ(e.what(), "file shorter than its header") << size;
    }
  }
}

// Reports which check of the header refused `image`, or "" when it opened.
std::string OpenFailure(const TempFolder& folder, const std::string& image) {
  try {
    pstcore::open_database(Wide(folder.Write("file.pst", image)), true);
    return "";
  } catch (const pstcore::crc_fail& e) {
    // A failure reported for anything but offset 0 and id 0 gets a suffix, so it matches none of
    // the expected texts and the calling test fails.
    return std::string(e.what()) + (e.get_offset() == 0 && e.get_id() == 0 ? "" : " (not at the header)");
  } catch (const pstcore::database_corrupt& e) {
    return e.what();
  }
}

TEST(open_database, ChecksMagicFirstThenTheCrcs) {
  TempFolder folder;
  for (PstVariant variant : {PstVariant::kAnsi, PstVariant::kUnicode, PstVariant::kOst2013}) {
    SCOPED_TRACE(static_cast<int>(variant));
    const bool wide = variant != PstVariant::kAnsi;
    PstFixture fixture(variant);
    const std::string good = fixture.Image();
    EXPECT_EQ(OpenFailure(folder, good), "");

    struct Flip {
      size_t at;
      const char* expected;
    };
    const Flip flips[] = {
        {3, "header dwMagic mismatch"},                 // not covered by any CRC, still refused
        {4, "header dwCRCPartial failure"},             // the stored CRC itself
        {200, "header dwCRCPartial failure"},           // covered by both CRCs: the partial one is compared first
        {524, wide ? "header dwCRCFull failure" : ""},  // ANSI headers have no dwCRCFull
        {500, wide ? "header dwCRCFull failure" : ""},  // covered by dwCRCFull only
    };
    for (const Flip& flip : flips) {
      // Each flip starts from the good image; otherwise the damage at offset 3 would remain and
      // hide the later checks behind the magic mismatch.
      std::string image = good;
      image[flip.at] ^= 0x40;
      EXPECT_EQ(OpenFailure(folder, image), flip.expected) << flip.at;
    }
  }
}

TEST(open_database, CrcFailCarriesBothValues) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  std::string image = fixture.Image();
  const uint32_t stored = static_cast<uint32_t>(fixture.Get(HeaderField::kCrcFull));
  // Byte 524 is the low byte of the little-endian dwCRCFull, so a stored 0x12345678 would read as
  // 0x12345668. The field is outside the range it covers, so the computed value is still the
  // original one.
  image[524] ^= 0x10;
  try {
    pstcore::open_database(Wide(folder.Write("file.pst", image)), true);
    FAIL() << "no exception";
  } catch (const pstcore::crc_fail& e) {
    EXPECT_EQ(e.get_computed(), stored);
    EXPECT_EQ(e.get_stored(), stored ^ 0x10);
  }
}

template <class T>
class DatabaseVariant : public VariantTest<T> {
 protected:
  // Tested with a plain `if`, so both branches must compile for every variant.
  static constexpr bool kWritable = database_impl<T>::format::writable;
};
TYPED_TEST_SUITE(DatabaseVariant, Variants);

TYPED_TEST(DatabaseVariant, WriteHeaderRecomputesTheCrcsAndKeepsUninterpretedBytes) {
  PstFixture& fixture = this->fixture_;
  fixture.PutAt(300, 2, 0xBEEF);  // a byte the database does not interpret
  auto db = this->Open();
  // A copy of the header: setting a field in it leaves its CRCs stale until write_header works
  // them out again.
  auto header = Internals(db).read_header();
  header.set(database_impl<TypeParam>::format::wVerClient, 20);
  if (!this->kWritable) {
    EXPECT_THROW(Internals(db).write_header(header), std::runtime_error);
    EXPECT_EQ(this->OnDisk(), fixture.Image());
    return;
  }
  Internals(db).write_header(header);
  db.reset();  // the stream is flushed when the file closes
  PstFixture expected = fixture;
  expected.Set(HeaderField::kClientVersion, 20);
  EXPECT_EQ(this->OnDisk(), expected.Image()) << "only wVerClient and the CRCs change";
  // write_header also puts the new CRC into the caller's header, not just into the file.
  EXPECT_EQ(header.get(database_impl<TypeParam>::format::dwCRCPartial), expected.Get(HeaderField::kCrcPartial));
  EXPECT_EQ(OpenAs<TypeParam>(this->folder_.File("file.pst"))->get_client_version(), 20);
}

TYPED_TEST(DatabaseVariant, RootInfoComesFromTheHeader) {
  PstFixture& fixture = this->fixture_;
  // Set before Open, because the database takes its header from the file when it opens.
  fixture.Set(HeaderField::kPMapFree, 0x1234);
  auto db = this->Open();
  pstcore::root_info info;
  db->get_root_info(info);
  EXPECT_EQ(info.amap_valid, 2u);
  EXPECT_EQ(info.amap_last, 0x4400u);
  EXPECT_EQ(info.file_eof, fixture.Get(HeaderField::kFileEof));
  EXPECT_EQ(info.amap_free, fixture.Get(HeaderField::kAMapFree));
  EXPECT_EQ(info.pmap_free, 0x1234u);
}

TYPED_TEST(DatabaseVariant, WriteRootInfoWritesOnlyTheRootFields) {
  PstFixture& fixture = this->fixture_;
  auto db = this->Open();
  // Moves the id counters in memory ahead of the file. Were write_root_info to write the whole
  // in-memory header, they would reach the disk and the image comparison at the end would fail.
  db->alloc_bid(false);  // changes the in-memory header only
  db->alloc_nid(4);
  // In field order: amap_valid, amap_last, file_eof, amap_free, pmap_free.
  const pstcore::root_info info{0, 0x8800, 0xA000, 0x2000, 0x40};
  if (!this->kWritable) {
    try {
      db->write_root_info(info);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "OST Writing NOT supported.");
    }
    pstcore::root_info now;
    db->get_root_info(now);
    EXPECT_EQ(now, info) << "the in-memory header takes the values first";
    EXPECT_EQ(this->OnDisk(), fixture.Image());
    return;
  }
  db->write_root_info(info);
  pstcore::root_info now;
  db->get_root_info(now);
  EXPECT_EQ(now, info);
  db.reset();
  PstFixture expected = fixture;
  expected.Set(HeaderField::kAMapValid, 0);
  expected.Set(HeaderField::kAMapLast, 0x8800);
  expected.Set(HeaderField::kFileEof, 0xA000);
  expected.Set(HeaderField::kAMapFree, 0x2000);
  expected.Set(HeaderField::kPMapFree, 0x40);
  EXPECT_EQ(this->OnDisk(), expected.Image()) << "bidNextB and rgnid stay as they were on disk";
}

TEST(write_root_info, AnsiTruncatesToTheFieldWidths) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kAnsi);
  auto db = OpenAs<unsigned int>(folder.Write("file.pst", fixture.Image()));
  // Values too wide lose their high bits without an error: the one-byte flag keeps 0x02 of 0x102,
  // and the four-byte offset keeps 0x4400 of 0x1'0000'4400.
  db->write_root_info({0x102, 0x1'0000'4400, 0x1'0000'A000, 5, 6});
  pstcore::root_info now;
  db->get_root_info(now);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(now, (pstcore::root_info{2, 0x4400, 0xA000, 5, 6}));
}

}  // namespace
