// The threading rule of the node database (db_context.h): a database, with its child contexts and
// everything reached through it, is used by one thread at a time and takes no lock; two databases
// share nothing. These tests do what that allows from several threads at once; the
// ThreadSanitizer build (MAILCONV_TSAN) runs them to show that nothing else is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Common/CommonLib/testing/NarrowedAffinity.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::node;
using pstcore::node_id;

node_id Nid(uint32_t i) { return 0x24 + 32 * i; }

boost::shared_ptr<pstcore::db_context> NewDatabase(TempFolder& folder, const std::string& name) {
  const std::string path = folder.File(name);
  pstcore::create_unicode_database(path, pstcore::crypt_method_permute);
  return pstcore::open_database(std::wstring(path.begin(), path.end()), false);
}

// Creates nodes [first, first + count), each of a few hundred bytes, saved one by one.
void AddNodes(pstcore::db_context& db, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i) {
    const node n = db.create_node(Nid(i));
    Fill(*n, 100 + i % 700, i);
    n->save();
  }
}

void ExpectNodes(pstcore::db_context& db, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i)
    EXPECT_EQ(ReadAll(*db.lookup_node(Nid(i))), Pattern(100 + i % 700, i));
}

// One database is written and committed (the commit makes its block images on helper threads)
// while another is read on a second thread, as an export writes its output file while a PST
// source is read.
TEST(DatabaseThreads, TwoDatabasesAreUsedOnTwoThreadsAtOnce) {
  TempFolder folder;
  const auto written = NewDatabase(folder, "written.pst");
  const auto read = NewDatabase(folder, "read.pst");
  AddNodes(*read, 0, 300);
  read->commit(true);

  std::thread writer([&] {
    for (uint32_t round = 0; round < 3; ++round) {
      AddNodes(*written, round * 200, 200);
      pst_testing::Internals(boost::dynamic_pointer_cast<pstcore::database_impl<unsigned long long>>(written))
          .set_commit_threads(4);
      written->commit(true);
    }
  });
  std::thread reader([&] {
    for (int pass = 0; pass < 3; ++pass) ExpectNodes(*read, 0, 300);
  });
  writer.join();
  reader.join();
  ExpectNodes(*written, 0, 600);
}

// Threads that take a database family's lock_db around their work may share it: here one works
// through the top-level database and the other through a child context, which takes the same lock.
TEST(DatabaseThreads, LockDbHandsOneFamilyBetweenThreads) {
  TempFolder folder;
  const auto db = NewDatabase(folder, "shared.pst");
  const auto child = db->create_context();
  const auto work = [](pstcore::db_context& context, uint32_t first) {
    for (uint32_t step = 0; step < 10; ++step) {
      context.lock_db();
      AddNodes(context, first + step * 10, 10);
      context.commit(true);
      context.unlock_db();
    }
  };
  std::thread top([&] { work(*db, 0); });
  std::thread nested([&] { work(*child, 1000); });
  top.join();
  nested.join();
  ExpectNodes(*db, 0, 100);
  ExpectNodes(*db, 1000, 100);
}

// A commit makes the images of many blocks on as many threads as the processors the committing
// thread may run on, at most four, and those of a few on that thread alone.
TEST(DatabaseThreads, TheCommitsHelperThreadsFollowTheProcessorMask) {
  TempFolder folder;
  const auto db =
      boost::dynamic_pointer_cast<pstcore::database_impl<unsigned long long>>(NewDatabase(folder, "threads.pst"));
  ASSERT_TRUE(db);
  for (unsigned processors : {1u, 2u, 3u, 4u, 6u}) {
    NarrowedAffinity mask(processors);
    if (!mask.narrowed()) continue;  // a machine with fewer processors
    EXPECT_EQ(Internals(db).image_threads(10000), std::min(processors, 4u)) << processors << " processors";
    EXPECT_EQ(Internals(db).image_threads(10), 1u) << processors << " processors";
  }
}

}  // namespace
