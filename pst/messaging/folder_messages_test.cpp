// The messages of a folder, walked through its contents table.
#include "pst/messaging/folder_messages.h"

#include <gtest/gtest.h>

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <vector>

#include "pst/messaging/testing/MessagingStore.h"
#include "pst/ndb/exceptions.h"

namespace messaging_testing {
namespace {

class FolderMessagesTest : public ::testing::Test {
 protected:
  MessagingStore store_;
};

TEST_F(FolderMessagesTest, EachRowOpensItsMessageWithTheFolderAsParent) {
  const auto inbox = store_.Inbox();
  EXPECT_TRUE(pstcore::message_begin(*inbox) == pstcore::message_end(*inbox));
  std::vector<node_id> written;
  for (const wchar_t* cls : {L"IPM.Note", L"IPM.Contact", L"IPM.Task"}) {
    written.push_back(pstcore::CreatePSTMessage(inbox, cls)->get_id());
  }
  std::vector<node_id> read;
  // The end is taken anew in each step, at the row count of that moment.
  for (auto it = pstcore::message_begin(*inbox); !(it == pstcore::message_end(*inbox)); ++it) {
    const auto m = *it;
    // This compares pointers: the message holds the very folder object that was walked, not
    // another one opened on the same node.
    EXPECT_EQ(m->get_parent_folder(), inbox);
    read.push_back(m->get_id());
  }
  EXPECT_EQ(read, written);
}

TEST_F(FolderMessagesTest, AFolderNotOwnedBySharedPointerAndARowWithoutNode) {
  // A folder on the stack has no shared pointer as owner, so shared_from_this has nothing to
  // return.
  pstcore::folder loose(store_.Db(), store_.Db()->lookup_node(kInbox), {});
  EXPECT_THROW(pstcore::message_begin(loose), boost::bad_weak_ptr);

  const auto inbox = store_.Inbox();
  // The row gets a message's id (the low five bits of 0x7FFE4 are 4) but no node is created for
  // it. The iterator can therefore stand on the row and differ from the end, and the lookup fails
  // only when it is dereferenced.
  pstcore::ContentsTableLazy(*inbox)->add_row(0x7FFE4);
  auto it = pstcore::message_begin(*inbox);
  ASSERT_FALSE(it == pstcore::message_end(*inbox));
  EXPECT_THROW(*it, pstcore::key_not_found<unsigned int>);
}

}  // namespace
}  // namespace messaging_testing
