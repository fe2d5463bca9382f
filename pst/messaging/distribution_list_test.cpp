// The members of a distribution list pointed at the copies of their contacts in another store: a
// member that names a copied contact of the source store names the copy, one whose contact is not
// copied (or that names a third store) stays, a one-off member stays, and the list's checksum
// follows its members when it was theirs.
#include "pst/messaging/distribution_list.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <vector>

#include "pst/messaging/message.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/testing/MessagingStore.h"

namespace messaging_testing {
namespace {

using Bytes = std::vector<uint8_t>;

// PSETID_Address {00062004-0000-0000-C000-000000000046}
constexpr pstcore::guid kAddress{
    {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Bytes kWrapped = {0,    0,    0,    0,    0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D,
                        0xCF, 0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4};

Bytes Member(uint8_t key, uint32_t node, uint8_t kind = 0xC3) {
  Bytes member = kWrapped;
  member.push_back(kind);
  member.insert(member.end(), {0, 0, 0, 0});
  member.insert(member.end(), 16, key);
  for (int i = 0; i < 4; ++i) member.push_back(static_cast<uint8_t>(node >> (8 * i)));
  return member;
}

uint32_t Checksum(const std::vector<Bytes>& members) {
  boost::crc_32_type crc;
  for (const Bytes& member : members) crc.process_bytes(member.data(), member.size());
  return crc.checksum();
}

TEST(ListMembers, AWrappedEntryIdOfTheStoreNamesItsNode) {
  const Bytes key(16, 0xAA);
  EXPECT_EQ(pstcore::list_member_node(Member(0xAA, 0x200024), key), 0x200024u);
  EXPECT_EQ(pstcore::list_member_node(Member(0xAA, 0x200024, 0xB5), key), 0x200024u);  // a list as member
  EXPECT_EQ(pstcore::list_member_node(Member(0xAB, 0x200024), key), 0u);               // another store
  Bytes flagged = Member(0xAA, 0x200024);
  flagged[0] = 1;
  Bytes otherProvider = Member(0xAA, 0x200024);
  otherProvider[5] ^= 0xFF;
  Bytes longer = Member(0xAA, 0x200024);
  longer.push_back(0);
  for (const Bytes& none : {flagged, otherProvider, longer, Bytes(kWrapped), Bytes()}) {
    EXPECT_EQ(pstcore::list_member_node(none, key), 0u);
  }
}

class ListMembersTest : public ::testing::Test {
 protected:
  // A list in the store whose members are `members` and whose checksum is `checksum`.
  boost::shared_ptr<pstcore::message> List(const std::vector<Bytes>& members, uint32_t checksum) {
    const auto list = pstcore::CreatePSTMessage(store_.Inbox(), L"IPM.DistList");
    pstcore::name_id_map& map = file_.get_name_map();
    members_ = pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(map, kAddress, 0x8055, true), 0x1102);
    checksum_ = pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(map, kAddress, 0x804C, true), 0x0003);
    pstcore::WriteMultiValuedProperty(list->get_property_bag(), members_, members);
    list->get_property_bag().write_inline_prop(checksum_, checksum);
    return list;
  }

  pstcore::repointed_members Repoint(pstcore::message& list) {
    return pstcore::RepointListMembers(list, file_, Bytes(16, 0xAA), Bytes(16, 0xBB), [](pstcore::node_id node) {
      return node == 0x200024 ? pstcore::node_id{0x300044} : pstcore::node_id{0};
    });
  }

  MessagingStore store_;
  pstcore::pst file_{store_.Db()};
  prop_tag members_ = 0;
  prop_tag checksum_ = 0;
};

TEST_F(ListMembersTest, MembersNamingCopiedContactsNameTheCopies) {
  const Bytes oneOff = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F};
  const std::vector<Bytes> before = {
      Member(0xAA, 0x200084), Member(0xAA, 0x200024), Member(0xAA, 0x200064), Member(0xCC, 0x200024), oneOff,
      Member(0xAA, 0x200084)};
  const auto list = List(before, Checksum(before));
  const pstcore::repointed_members result = Repoint(*list);
  EXPECT_EQ(result.changed, 1u);
  EXPECT_EQ(result.left, 3u);
  // The nodes of the source store still named, each once: what the list waits for.
  EXPECT_EQ(result.missing, (std::vector<pstcore::node_id>{0x200064, 0x200084}));
  const std::vector<Bytes> after = pstcore::ReadMultiValuedProperty(list->get_property_bag(), members_);
  EXPECT_EQ(after, (std::vector<Bytes>{before[0], Member(0xBB, 0x300044), before[2], before[3], oneOff, before[5]}));
  EXPECT_EQ(list->get_property_bag().get_value_4(checksum_), Checksum(after));

  // Again: what is pointed at the copies no longer names the source store.
  EXPECT_EQ(Repoint(*list).changed, 0u);
}

TEST_F(ListMembersTest, AChecksumMadeAnotherWayIsLeftAsItIs) {
  const auto list = List({Member(0xAA, 0x200024)}, 12345);
  EXPECT_EQ(Repoint(*list).changed, 1u);
  EXPECT_EQ(list->get_property_bag().get_value_4(checksum_), 12345u);
}

}  // namespace
}  // namespace messaging_testing
