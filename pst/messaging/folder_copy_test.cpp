// A folder's own values copied into a folder of another store: its class (also into its row of its
// parent's hierarchy table), comment, flags and named values come along; its name and counts stay
// the destination's, and values that name objects of the source store by their entry ids and the
// PST provider's own values of the folder stay behind.
#include "pst/messaging/folder_copy.h"

#include <gtest/gtest.h>

#include <vector>

#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/testing/MessagingStore.h"

namespace messaging_testing {
namespace {

constexpr prop_tag kRecordKey = 0x0FF90102;           // PidTagRecordKey of the message store
constexpr prop_tag kContainerClass = 0x3613001F;      // PidTagContainerClass
constexpr prop_tag kComment = 0x3004001F;             // PidTagComment
constexpr prop_tag kHidden = 0x10F4000B;              // PidTagAttributeHidden
constexpr prop_tag kCalendarEntryId = 0x36D00102;     // PidTagIpmAppointmentEntryId
constexpr prop_tag kAdditionalEntryIds = 0x36D81102;  // PidTagAdditionalRenEntryIds
constexpr prop_tag kHiddenCount = 0x66330003;         // kept by the PST provider for itself
constexpr pstcore::guid kOther{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

std::vector<uint8_t> Key(uint8_t fill) { return std::vector<uint8_t>(16, fill); }

std::vector<uint8_t> EntryIdOf(const std::vector<uint8_t>& key, uint32_t node) {
  std::vector<uint8_t> id(4, 0);
  id.insert(id.end(), key.begin(), key.end());
  for (int i = 0; i < 4; ++i) id.push_back(static_cast<uint8_t>(node >> (8 * i)));
  return id;
}

class FolderCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [store, key] : {std::pair{&from_, Key(0xAA)}, std::pair{&to_, Key(0xBB)}}) {
      pstcore::property_bag bag(store->Db()->create_node(0x21));
      bag.write_prop(kRecordKey, key);
      bag.get_node()->save();
    }
  }

  MessagingStore from_;
  MessagingStore to_;
};

TEST_F(FolderCopyTest, TheFoldersOwnValuesComeAlong) {
  pstcore::pst fromStore(from_.Db());
  pstcore::pst toStore(to_.Db());
  const auto source = from_.Inbox();
  pstcore::property_bag& bag = source->get_property_bag();
  bag.write_prop(kDisplayName, Utf16(L"Posteingang"));
  bag.write_prop(kContainerClass, Utf16(L"IPF.Contact.RecipientCache"));
  bag.write_prop(kComment, Utf16(L"Addresses written to"));
  bag.write_inline_prop(kHidden, 1);
  bag.write_inline_prop(pstcore::tag_content_count, 7);
  bag.write_inline_prop(kHiddenCount, 2);
  const prop_tag named = pstcore::make_prop_tag(
      pstcore::GetOrCreateNamedPropById(fromStore.get_name_map(), kOther, 5, true), pstcore::prop_type_long);
  bag.write_inline_prop(named, 42);
  bag.write_prop(kCalendarEntryId, EntryIdOf(Key(0xAA), 0x8042));
  pstcore::WriteMultiValuedProperty(bag, kAdditionalEntryIds, {EntryIdOf(Key(0xAA), 0x8062), {1, 2, 3}});

  const auto destination = to_.Inbox();
  destination->get_parent()->get_hierarchy_table()->add_column(kContainerClass);
  pstcore::CopyFolderProperties(*source, fromStore, *destination, toStore);

  pstcore::property_bag& copy = destination->get_property_bag();
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(copy, kContainerClass), L"IPF.Contact.RecipientCache");
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(copy, kComment), L"Addresses written to");
  EXPECT_EQ(copy.get_value_1(kHidden), 1u);
  const pstcore::prop_id copiedNamed = toStore.get_name_map().lookup(kOther, 5);
  EXPECT_EQ(copy.get_value_4(pstcore::make_prop_tag(copiedNamed, pstcore::prop_type_long)), 42u);
  // The destination's own name and count; no entry id of the source's objects; no value the PST
  // provider keeps for itself.
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(copy, kDisplayName), L"Inbox");
  EXPECT_EQ(copy.get_value_4(pstcore::tag_content_count), 0u);
  for (const prop_tag left : {kCalendarEntryId, kAdditionalEntryIds, kHiddenCount}) {
    EXPECT_FALSE(copy.prop_exists(left)) << std::hex << left;
  }
  // The class is in the folder's row of its parent's hierarchy table too.
  pstcore::table& hierarchy = destination->get_parent()->get_hierarchy_table();
  const pstcore::const_table_row row(hierarchy->lookup_row(destination->get_id()), hierarchy.get_impl());
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(row, kContainerClass), L"IPF.Contact.RecipientCache");
}

TEST(FolderCopyRules, ValuesOfTheDestinationAndValuesNamingStoreObjects) {
  for (const prop_tag tag : {0x3001001Fu, 0x3001001Eu, 0x36020003u, 0x36030003u, 0x360A000Bu, 0x36170003u, 0x66330003u,
                             0x67F20003u, 0x67FF0003u}) {
    EXPECT_TRUE(pstcore::folder_value_of_destination(tag)) << std::hex << tag;
  }
  for (const prop_tag tag : {0x3613001Fu, 0x3004001Fu, 0x10F4000Bu, 0x30070040u, 0x65FF0003u, 0x68000003u}) {
    EXPECT_FALSE(pstcore::folder_value_of_destination(tag)) << std::hex << tag;
  }
  EXPECT_TRUE(pstcore::names_store_object(EntryIdOf(Key(0xAA), 0x8022), Key(0xAA)));
  EXPECT_FALSE(pstcore::names_store_object(EntryIdOf(Key(0xAB), 0x8022), Key(0xAA)));
  EXPECT_FALSE(pstcore::names_store_object({0xAA, 0xAA}, Key(0xAA)));
}

}  // namespace
}  // namespace messaging_testing
