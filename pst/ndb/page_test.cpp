/*
 * Checks how single database pages are read, written, sealed and given new ids, for each file
 * variant in the typed suite. A test edits a fixture's bytes in memory, opens a database over them
 * and calls the internal page functions, comparing the failure text or the bytes that result.
 * Because the read helpers open the database anew on every call, an edit to the fixture takes
 * effect at the next read. Faults are put back before the next one is planted, so that each
 * failure has one cause.
 */
#include "pst/ndb/page.h"

#include <gtest/gtest.h>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::page_ref;

// In the second case the low 32 bits fold to 0x21 ^ 0x23456789 = 0x234567A8, and its two 16-bit
// halves to 0x2345 ^ 0x67A8 = 0x44ED.
TEST(compute_page_signature, FoldsTheLowHalvesOfIdAndOffset) {
  EXPECT_EQ(pstcore::compute_page_signature(0x21, 0x4800), 0x4821);
  EXPECT_EQ(pstcore::compute_page_signature(0x1'0000'0021, 0x1'2345'6789), 0x44ED) << "upper halves ignored";
  EXPECT_EQ(pstcore::compute_page_signature(0x4400, 0x4400), 0) << "a map page's id is its offset";
}

template <class T>
class PageVariant : public VariantTest<T> {
 protected:
  page_ref NbtRoot() const {
    return {this->fixture_.Get(HeaderField::kNbtPageId), this->fixture_.Get(HeaderField::kNbtOffset)};
  }
  page_ref BbtRoot() const {
    return {this->fixture_.Get(HeaderField::kBbtPageId), this->fixture_.Get(HeaderField::kBbtOffset)};
  }

  // The text of the database_corrupt that reading `ref` throws, or "" when it reads.
  std::string ReadFailure(const page_ref& ref) {
    // Page errors of the derived types are caught here through their base; an exception of another
    // kind leaves the helper and fails the test.
    try {
      Internals(this->Open()).read_page_data(ref);
      return "";
    } catch (const pstcore::database_corrupt& e) {
      return e.what();
    }
  }

  // The error of type E that reading `ref` throws.
  template <class E>
  E ReadError(const page_ref& ref) {
    try {
      Internals(this->Open()).read_page_data(ref);
    } catch (const E& e) {
      // Returned as a copy, so that the caller can look at its offset, id and values after the
      // database is gone.
      return e;
    }
    // A page that reads without error must not pass unnoticed, as there is no E to return.
    throw std::logic_error("the page was read");
  }
};
TYPED_TEST_SUITE(PageVariant, Variants);

TYPED_TEST(PageVariant, AcceptsAPageEndingExactlyAtTheEndOfFile) {
  const page_ref last = this->BbtRoot();
  // The boundary cases below need the block B-tree root to be the last page of the fixture.
  ASSERT_EQ(last.offset + this->fixture_.PageSize(), this->fixture_.Get(HeaderField::kFileEof));
  const std::vector<uint8_t> image = Internals(this->Open()).read_page_data(last);
  EXPECT_EQ(image.size(), this->fixture_.PageSize());
  EXPECT_EQ(this->ReadFailure({0x4400, 0x4400}), "") << "an allocation map page has signature 0";

  // One byte less of file, and the same page ends one byte past it.
  this->fixture_.Set(HeaderField::kFileEof, last.offset + this->fixture_.PageSize() - 1);
  EXPECT_EQ(this->ReadFailure(last), "nonsensical page location; past eof");
  // With a 512-byte page this offset plus the size wraps round to 411, which would look like a
  // place inside the file.
  EXPECT_EQ(this->ReadFailure({last.id, ~uint64_t{0} - 100}), "nonsensical page location; past eof");
}

TYPED_TEST(PageVariant, ChecksIdTypePairSignatureAndCrcInThisOrder) {
  const page_ref root = this->NbtRoot();
  const size_t trailer = root.offset + this->fixture_.TrailerOffset();
  // The signature depends on the id too, so a wrong id must be reported before the signature is
  // compared.
  EXPECT_EQ(this->ReadFailure({root.id + 1, root.offset}), "wrong page id");

  this->fixture_.PutAt(trailer + 1, 1, 0x80);  // ptypeRepeat
  this->fixture_.SealPage(root.offset);
  EXPECT_EQ(this->ReadFailure(root), "ptype != ptype repeat?");
  // The pair matches again, which leaves the signature as the only fault of the next step.
  this->fixture_.PutAt(trailer + 1, 1, 0x81);

  this->fixture_.PutAt(trailer + 2, 2, 0x1234);  // wSig
  this->fixture_.SealPage(root.offset);
  const auto sig = this->template ReadError<pstcore::sig_mismatch>(root);
  EXPECT_STREQ(sig.what(), "page sig mismatch");
  EXPECT_EQ(sig.get_offset(), root.offset);
  EXPECT_EQ(sig.get_id(), root.id);
  EXPECT_EQ(sig.get_computed(), pstcore::compute_page_signature(root.id, root.offset));
  EXPECT_EQ(sig.get_stored(), 0x1234u);
  this->fixture_.PutAt(trailer + 2, 2, pstcore::compute_page_signature(root.id, root.offset));
  this->fixture_.SealPage(root.offset);
  // Shows that the page is whole again, so the CRC failure below comes from the one body byte
  // alone.
  EXPECT_EQ(this->ReadFailure(root), "");

  this->fixture_.PutAt(root.offset + 100, 1, 0x5A);  // unused body byte, CRC not resealed
  const auto crc = this->template ReadError<pstcore::crc_fail>(root);
  EXPECT_STREQ(crc.what(), "page dwCRC failure");
  EXPECT_EQ(crc.get_offset(), root.offset);
  EXPECT_EQ(crc.get_id(), root.id);
  EXPECT_NE(crc.get_computed(), crc.get_stored());
}

// An id with bit 32 set has the same low 32 bits as the stored one; cutting the wanted id down to
// 32 bits would accept it.
TEST(read_page_data, AnsiPageIdIsComparedZeroExtended) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kAnsi);
  auto db = OpenAs<unsigned int>(folder.Write("file.pst", fixture.Image()));
  const uint64_t id = fixture.Get(HeaderField::kNbtPageId);
  const uint64_t offset = fixture.Get(HeaderField::kNbtOffset);
  EXPECT_NO_THROW(Internals(db).read_page_data({id, offset}));
  EXPECT_THROW(Internals(db).read_page_data({id | (uint64_t{1} << 32), offset}), pstcore::unexpected_page);
}

TYPED_TEST(PageVariant, WritesOnlyWholePagesAtPagePlacesWithinTheFile) {
  auto db = this->Open();
  const page_ref root = this->BbtRoot();
  const std::vector<uint8_t> image = Internals(db).read_page_data(root);
  EXPECT_EQ(Internals(db).write_page_data(root, image), this->fixture_.PageSize());
  // The database is let go before the file on disk is compared with the fixture.
  db.reset();
  EXPECT_EQ(this->OnDisk(), this->fixture_.Image());

  db = this->Open();

  // Tries to write `size` zero bytes under page id 1 and gives the refusal's text, or "" when the
  // write is taken. The zeros have no valid trailer: the write checks place and length, not
  // content.
  auto failure = [&](uint64_t offset, size_t size) -> std::string {
    try {
      Internals(db).write_page_data({1, offset}, std::vector<uint8_t>(size));
      return "";
    } catch (const pstcore::unexpected_page& e) {
      return e.what();
    }
  };
  const size_t page = this->fixture_.PageSize();
  const uint64_t eof = this->fixture_.Get(HeaderField::kFileEof);
  EXPECT_EQ(failure(eof - page + 1, page), "nonsensical page location; past eof");
  EXPECT_EQ(failure(eof, page - 1), "nonsensical page location; past eof") << "checked before the size";
  EXPECT_EQ(failure(0, page), "nonsensical page location; overlaps the header");
  EXPECT_EQ(failure(0x4400, page - 1), "nonsensical page data");
  if (this->kVariant == PstVariant::kOst2013) {
    // 0x4000 is a multiple of 4096 and still refused, while 0x4400 is taken: pages of this variant
    // lie 0x400 past such multiples.
    EXPECT_EQ(failure(0x4000, page), "nonsensical page location; not sector aligned");
    EXPECT_EQ(failure(0x4400, page), "");
  } else {
    // 0x4210 lies 16 bytes past 0x4200, which is 33 * 512.
    EXPECT_EQ(failure(0x4210, page), "nonsensical page location; not sector aligned");
    EXPECT_EQ(failure(0x4200, page), "");
  }
}

TYPED_TEST(PageVariant, FinishedImageCarriesTypeCrcIdAndSignature) {
  std::vector<uint8_t> image(this->fixture_.PageSize(), 0);
  image[7] = 0x42;
  pstcore::page_io<TypeParam>::finish_page_data(image, pstcore::page_type_bbt, 0x77, 0x1234);
  const size_t trailer = this->fixture_.TrailerOffset();
  EXPECT_EQ(image[trailer], 0x80);
  EXPECT_EQ(image[trailer + 1], 0x80);
  EXPECT_EQ(image[trailer + 2] | image[trailer + 3] << 8, 0x1234);
  // The order of the two fields differs too: the ANSI trailer has the page id before the CRC, the
  // others have it after.
  const size_t crc_at = this->kVariant == PstVariant::kOst2013   ? 4076
                        : this->kVariant == PstVariant::kUnicode ? 500
                                                                 : 508;
  const size_t bid_at = this->kVariant == PstVariant::kOst2013 ? 4080 : 504;
  const uint32_t crc = pstcore::compute_crc(image.data(), trailer);
  // The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
  // otherwise reach the sign bit of an int.
  EXPECT_EQ(image[crc_at] | image[crc_at + 1] << 8 | image[crc_at + 2] << 16 | uint32_t{image[crc_at + 3]} << 24, crc);
  EXPECT_EQ(image[bid_at], 0x77);
}

TYPED_TEST(PageVariant, MarkModifiedTakesOnePageIdAndKeepsTheOffset) {
  this->fixture_.Set(HeaderField::kNextPid, 0x300);
  auto db = this->Open();
  pstcore::page p(db, {5, 0x4800});
  EXPECT_FALSE(p.is_modified());
  p.mark_modified();
  p.mark_modified();
  EXPECT_TRUE(p.is_modified());
  EXPECT_EQ(p.get_page_ref(), (page_ref{0x300, 0x4800}));
  // The next free id is 0x301, so the second mark_modified took none.
  EXPECT_EQ(db->alloc_pid(), 0x301u);
  p.clear_modified();
  EXPECT_FALSE(p.is_modified());
}

TEST(page, NeedsItsDatabaseAliveToTakeAnId) {
  TempFolder folder;
  PstFixture fixture(PstVariant::kUnicode);
  auto db = OpenAs<unsigned long long>(folder.Write("file.pst", fixture.Image()));
  pstcore::page p(db, {5, 0x4800});
  db.reset();
  // The id has to be obtained before the page changes: when the database is gone, the page keeps
  // id 5 and stays unmodified.
  EXPECT_THROW(p.mark_modified(), boost::bad_weak_ptr);
  EXPECT_FALSE(p.is_modified());
  EXPECT_EQ(p.get_page_id(), 5u);
}

}  // namespace
