// The name-to-id map of a small store: lookups, additions and their streams, broken and full maps.
#include "pst/messaging/name_id_map.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"
#include "pst/messaging/testing/MessagingStore.h"
#include "pst/ndb/exceptions.h"
#include "pst/testing/PstChecker.h"

namespace messaging_testing {
namespace {

using pstcore::guid;
using pstcore::name_id_map;
using pstcore::named_prop;
using pstcore::NameIdMapWriter;
using pstcore::prop_id;

// PSETID_Common {00062008-0000-0000-C000-000000000046}
constexpr guid kCommon{
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr guid kOther{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

constexpr prop_tag kGuidStream = 0x00020102;
constexpr prop_tag kEntryStream = 0x00030102;
constexpr prop_tag kStringStream = 0x00040102;

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (uint32_t{bytes[offset + 3]} << 24);
}

named_prop Numeric(const guid& g, uint32_t lid) { return {g, false, lid, {}}; }
named_prop Named(const guid& g, const std::wstring& name) { return {g, true, 0, name}; }

class NameIdMapTest : public ::testing::Test {
 protected:
  MessagingStore store_;
  name_id_map map_{store_.Db()};
};

TEST_F(NameIdMapTest, PublishedMapiIdsNeedNoEntry) {
  EXPECT_EQ(map_.lookup(pstcore::ps_mapi, 0x0037), 0x0037);
  EXPECT_THROW(map_.lookup(pstcore::ps_mapi, 0x8000), pstcore::key_not_found<named_prop>);
  EXPECT_THROW(map_.lookup(pstcore::ps_mapi, L"Subject"), pstcore::key_not_found<named_prop>);
  EXPECT_THROW(map_.lookup(kCommon, 0x8510), pstcore::key_not_found<named_prop>);
  EXPECT_THROW(map_.lookup_guid_index(kOther), pstcore::key_not_found<guid>);
  EXPECT_EQ(map_.lookup_guid_index(pstcore::null_guid), 0);
  EXPECT_EQ(map_.lookup_guid_index(pstcore::ps_public_strings), 2);
}

// find_id answers what lookup answers, and empty (not an exception) where lookup finds nothing.
TEST_F(NameIdMapTest, FindIdAnswersAsLookupAndEmptyForAMissingKey) {
  NameIdMapWriter::Add(map_, Numeric(kCommon, 0x8510));
  NameIdMapWriter::Add(map_, Named(kCommon, L"Name"));
  struct Case {
    named_prop key;
    std::optional<prop_id> id;
  };
  const Case cases[] = {
      {Numeric(kCommon, 0x8510), 0x8000},       {Named(kCommon, L"Name"), 0x8001},
      {Numeric(pstcore::ps_mapi, 0x0037), 0x0037}, {Numeric(pstcore::ps_mapi, 0x8000), std::nullopt},
      {Named(pstcore::ps_mapi, L"Subject"), std::nullopt}, {Numeric(kCommon, 0x8511), std::nullopt},
      {Named(kCommon, L"name"), std::nullopt},  {Numeric(kOther, 0x8510), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.is_string ? "named" : std::to_string(c.key.lid));
    EXPECT_EQ(map_.find_id(c.key), c.id);
    if (c.id) {
      EXPECT_EQ(map_.lookup(c.key), *c.id);
    } else {
      EXPECT_THROW(map_.lookup(c.key), pstcore::key_not_found<named_prop>);
    }
  }
  // A miss is not remembered: the key added afterwards is found.
  NameIdMapWriter::Add(map_, Numeric(kOther, 0x8510));
  EXPECT_EQ(map_.find_id(Numeric(kOther, 0x8510)), prop_id{0x8002});
}

TEST_F(NameIdMapTest, AdditionsTakeTheNextIdsAndTheirRecords) {
  NameIdMapWriter::Add(map_, Numeric(kCommon, 0x8510));
  EXPECT_EQ(map_.lookup(kCommon, 0x8510), 0x8000);
  NameIdMapWriter::Add(map_, Named(pstcore::ps_public_strings, L"Keywords12345"));
  EXPECT_EQ(map_.lookup(pstcore::ps_public_strings, L"Keywords12345"), 0x8001);
  try {
    NameIdMapWriter::Add(map_, Numeric(kCommon, 0x18510));
    NameIdMapWriter::Add(map_, Numeric(kCommon, 0x18510));
    FAIL() << "a second addition of a key";
  } catch (const pstcore::duplicate_key<unsigned short>& e) {
    EXPECT_EQ(e.which(), 0x8510);
    EXPECT_STREQ(e.what(), "Property already exists");
  }
  // The string stream holds 4 + 26 = 30 bytes and two zero bytes up to a 4-byte boundary: the next
  // name is recorded at offset 32, and its bucket record carries the name's CRC.
  std::vector<uint8_t> strings = map_.read_stream(kStringStream);
  ASSERT_EQ(strings.size(), 32u);
  EXPECT_EQ(Word(strings, 0), 26u);
  EXPECT_EQ(strings[30] | strings[31], 0);
  NameIdMapWriter::Add(map_, Named(kOther, L"keywords12345"));
  EXPECT_EQ(map_.lookup(kOther, L"keywords12345"), 0x8003);
  EXPECT_EQ(map_.lookup_guid_index(kOther), 4);
  const std::vector<uint8_t> entries = map_.read_stream(kEntryStream);
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(Word(entries, 24), 32u);
  EXPECT_EQ(map_.read_stream(kStringStream).size(), 64u);
  EXPECT_EQ(Word(entries, 28), (3u << 16) | (4u << 1) | 1u);
  EXPECT_EQ(Word(entries, 0), 0x8510u);
  EXPECT_EQ(Word(entries, 4), 3u << 1);
  const uint32_t crc = pstcore::named_prop_name_crc(L"keywords12345");
  const std::vector<uint8_t> bucket =
      map_.read_stream(pstcore::make_prop_tag(static_cast<uint16_t>(0x1000 + ((crc ^ 9) % kBucketCount)), 0x0102));
  ASSERT_GE(bucket.size(), 8u);
  EXPECT_EQ(Word(bucket, bucket.size() - 8), crc);
  EXPECT_EQ(map_.get_named_prop(3), Named(kOther, L"keywords12345"));
  EXPECT_EQ(map_.get_named_prop(0), Numeric(kCommon, 0x8510));
  EXPECT_EQ(map_.read_stream(kGuidStream).size(), 32u);
}

// A string stream that another writer left on an odd length: the next name still starts on a
// 4-byte boundary, and the name before it reads as it did.
TEST_F(NameIdMapTest, ANameAddedToAnUnalignedStreamStartsOnAFourByteBoundary) {
  NameIdMapWriter::Add(map_, Named(kOther, L"abc"));
  std::vector<uint8_t> strings = map_.read_stream(kStringStream);
  strings.resize(4 + 6);
  map_.get_property_bag().write_prop(kStringStream, strings);
  map_.get_property_bag().get_node()->save();
  name_id_map reopened(store_.Db());
  NameIdMapWriter::Add(reopened, Named(kOther, L"de"));
  const std::vector<uint8_t> entries = reopened.read_stream(kEntryStream);
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(Word(entries, 8), 12u);
  EXPECT_EQ(reopened.read_stream(kStringStream).size(), 20u);
  EXPECT_EQ(reopened.get_named_prop(0), Named(kOther, L"abc"));
  EXPECT_EQ(reopened.get_named_prop(1), Named(kOther, L"de"));
}

// The map as a checker of the published format reads it from the file: every name of the string
// stream on a 4-byte boundary with zero padding, and every named entry at the start of a name. The
// last name is of each length in turn: one of an odd length needs padding after it too.
TEST(NameIdMapFormatTest, TheStringStreamFollowsTheFormat) {
  for (const wchar_t* last : {L"b", L"de", L"fgh", L"Keywords", L"x-mailer1"}) {
    SCOPED_TRACE(std::to_string(std::wcslen(last)) + " characters last");
    MessagingStore store;
    name_id_map map(store.Db());
    for (const wchar_t* name : {L"a", L"content-type", L"x-mailer", L"abc", last})
      NameIdMapWriter::Add(map, Named(kOther, name));
    store.Db()->commit(true);
    pst_testing::PstCheckOptions options;
    options.complete_store = false;
    EXPECT_EQ(pst_testing::InspectPstFile(store.Path(), options).faults, std::vector<std::string>{});
  }
}

TEST_F(NameIdMapTest, WhatTheMapKeepsAgreesWithWhatItWrote) {
  // Additions of every kind, each followed by lookups of keys added before: the streams the map
  // keeps must be those in the bag, as a map opened afresh reads them.
  std::vector<named_prop> keys;
  for (uint32_t i = 0; i < 300; ++i) {
    guid g = kOther;
    g.bytes[0] = static_cast<uint8_t>(i % 7);
    keys.push_back(i % 3 == 0 ? Named(g, L"name " + std::to_wstring(i)) : Numeric(i % 2 ? kCommon : g, 0x8500 + i));
    NameIdMapWriter::Add(map_, keys.back());
    EXPECT_EQ(map_.lookup(keys[i / 2]), 0x8000 + i / 2);
  }
  const name_id_map fresh(store_.Db());
  ASSERT_EQ(fresh.get_entry_count(), keys.size());
  ASSERT_EQ(map_.get_entry_count(), keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(fresh.get_named_prop(i), keys[i]) << i;
    EXPECT_EQ(map_.get_named_prop(i), keys[i]) << i;
    EXPECT_EQ(fresh.lookup(keys[i]), 0x8000 + i) << i;
  }
}

TEST_F(NameIdMapTest, TranslationsAreKeptForTheMapTheyCameFrom) {
  MessagingStore other;
  auto source = std::make_unique<name_id_map>(other.Db());
  EXPECT_EQ(map_.translated(*source, 0x8005), 0);
  map_.remember_translation(*source, 0x8005, 0x8123);
  EXPECT_EQ(map_.translated(*source, 0x8005), 0x8123);
  EXPECT_EQ(map_.translated(*source, 0x8006), 0);
  // A map made afresh, even at the same address, is another map.
  source.reset();
  source = std::make_unique<name_id_map>(other.Db());
  EXPECT_EQ(map_.translated(*source, 0x8005), 0);
  map_.remember_translation(*source, 0x8005, 0x8001);
  // Changes through the bag make the map forget them.
  map_.get_property_bag();
  EXPECT_EQ(map_.translated(*source, 0x8005), 0);
}

TEST_F(NameIdMapTest, TheNullGuidIsIndexZeroAndHashedWithIt) {
  NameIdMapWriter::Add(map_, Numeric(pstcore::null_guid, 5));
  EXPECT_EQ(map_.lookup(pstcore::null_guid, 5), 0x8000);
  const std::vector<uint8_t> bucket = map_.read_stream(pstcore::make_prop_tag(0x1000 + 5 % kBucketCount, 0x0102));
  ASSERT_EQ(bucket.size(), 8u);
  EXPECT_EQ(Word(bucket, 4), 0u);
  EXPECT_TRUE(map_.read_stream(kGuidStream).empty());
}

TEST_F(NameIdMapTest, NamesMatchWholeAndByCase) {
  NameIdMapWriter::Add(map_, Named(kCommon, L"Name"));
  NameIdMapWriter::Add(map_, Named(kCommon, L"name"));
  EXPECT_EQ(map_.lookup(kCommon, L"Name"), 0x8000);
  EXPECT_EQ(map_.lookup(kCommon, L"name"), 0x8001);
  EXPECT_THROW(map_.lookup(kCommon, L"Nam"), pstcore::key_not_found<named_prop>);
  // A record whose CRC matches but whose entry names another text is passed over.
  std::vector<uint8_t> strings = map_.read_stream(kStringStream);
  strings[4] = 'X';
  map_.get_property_bag().write_prop(kStringStream, strings);
  EXPECT_THROW(map_.lookup(kCommon, L"Name"), pstcore::key_not_found<named_prop>);
}

TEST_F(NameIdMapTest, OnlyAMissingKeyLeadsToAnAddition) {
  NameIdMapWriter::Add(map_, Named(kCommon, L"Name"));
  // The entry's name record now runs past the string stream: looking it up fails, and no second
  // entry may be made for it.
  map_.get_property_bag().write_prop(kStringStream, {0xFF, 0, 0, 0, 'N', 0});
  EXPECT_THROW(pstcore::GetOrCreateNamedPropByName(map_, kCommon, L"Name", true), pstcore::database_corrupt);
  EXPECT_THROW(NameIdMapWriter::Add(map_, Named(kCommon, L"Name")), pstcore::database_corrupt);
  EXPECT_EQ(map_.get_entry_count(), 1u);
  EXPECT_THROW(map_.get_named_prop(1), std::runtime_error);
}

TEST_F(NameIdMapTest, AFullMapRefusesTheNextEntry) {
  std::vector<uint8_t> entries(size_t{pstcore::max_named_entries} * 8);
  for (uint32_t i = 0; i < pstcore::max_named_entries; ++i) {
    entries[i * 8] = static_cast<uint8_t>(i);
    entries[i * 8 + 1] = static_cast<uint8_t>(i >> 8);
    entries[i * 8 + 6] = static_cast<uint8_t>(i);
    entries[i * 8 + 7] = static_cast<uint8_t>(i >> 8);
  }
  map_.get_property_bag().write_prop(kEntryStream, entries);
  EXPECT_THROW(NameIdMapWriter::Add(map_, Numeric(kCommon, 0x8510)), std::overflow_error);
  EXPECT_EQ(map_.get_entry_count(), pstcore::max_named_entries);
  EXPECT_FALSE(map_.get_property_bag().prop_exists(kGuidStream));
}

TEST_F(NameIdMapTest, EntriesAndGuidIndexesOutOfRangeAreErrors) {
  EXPECT_THROW(map_.get_named_prop(0), std::runtime_error);
  map_.get_property_bag().write_prop(kEntryStream, {1, 0, 0, 0, 8, 0, 0, 0});
  try {
    map_.get_named_prop(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Guid index out of bound.");
  }
}

TEST_F(NameIdMapTest, AMapWithoutBucketsDoesNotOpen) {
  pstcore::property_bag bag(store_.Db()->lookup_node(pstcore::nid_name_to_id_map));
  bag.write_inline_prop(0x00010003, 0);
  bag.get_node()->save();
  EXPECT_THROW(name_id_map{store_.Db()}, pstcore::database_corrupt);
}

TEST_F(NameIdMapTest, NamedPropertiesSurviveAReopen) {
  {
    pstcore::pst store(store_.Db());
    const auto m = pstcore::CreatePSTMessage(store_.Inbox(), L"IPM.Note");
    pstcore::SetNamedLongProperty(*m, store, 0x8510, kCommon, 42);
    EXPECT_EQ(pstcore::GetNamedPropIdByLid(store, kCommon, 0x8511, true), 0x8001);
    pstcore::WriteEmbeddedMessageObjects(*m);
    store_.Db()->commit(true);
  }
  store_.Reopen();
  pstcore::pst store(store_.Db());
  EXPECT_EQ(store.lookup_prop_id(kCommon, 0x8510), 0x8000);
  EXPECT_EQ(pstcore::GetNamedPropIdByLid(store, kCommon, 0x8511, false), 0x8001);
  EXPECT_THROW(pstcore::GetNamedPropIdByLid(store, kCommon, 0x8512, false), pstcore::key_not_found<named_prop>);
}

}  // namespace
}  // namespace messaging_testing
