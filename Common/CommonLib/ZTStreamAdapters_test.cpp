/*
 * Runs both adapters over string streams, checking positions, transferred bytes and the results
 * once the stream has failed.
 */
#include "Common/CommonLib/ZTStreamAdapters.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(ZTStreamAdapters, InputAdapterKeepsThePositionWhenSized) {
  std::istringstream stream("abcdefgh");
  ZTIStreamAdapter adapter(stream);
  EXPECT_EQ(adapter.Seek(3, 0), 3);
  EXPECT_EQ(adapter.GetSize(), 8u);
  char buffer[2];
  // Reading "de" proves that GetSize went back to position 3 after visiting the end.
  EXPECT_EQ(adapter.Read(buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "de");
  // One before the end of 8 characters is 7.
  EXPECT_EQ(adapter.Seek(-1, 2), 7);
}

TEST(ZTStreamAdapters, OutputAdapterPassesOnTheStreamState) {
  std::ostringstream stream;
  ZTOStreamAdapter adapter(stream);
  EXPECT_EQ(adapter.Write("hello", 5), 5u);
  EXPECT_TRUE(adapter.Flush());
  EXPECT_EQ(adapter.Seek(0, 1), 5);
  EXPECT_EQ(stream.str(), "hello");
  // From here the adapter must report failure by each method's own value: 0, false and -1.
  stream.setstate(std::ios::failbit);
  EXPECT_EQ(adapter.Write("x", 1), 0u);
  EXPECT_FALSE(adapter.Flush());
  EXPECT_EQ(adapter.Seek(0, 0), -1);
}

}  // namespace
