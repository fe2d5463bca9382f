// Test support for the node database: the fixture variant of each database variant, and opening
// a fixture as the variant a test expects.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <stdexcept>
#include <string>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/testing/FaultyFile.h"
#include "pst/ndb/testing/PstFixture.h"

namespace pst_testing {

template <class T>
struct VariantOf;
template <>
struct VariantOf<unsigned int> {
  static constexpr PstVariant value = PstVariant::kAnsi;
};
template <>
struct VariantOf<unsigned long long> {
  static constexpr PstVariant value = PstVariant::kUnicode;
};
template <>
struct VariantOf<pstcore::ost2013_type> {
  static constexpr PstVariant value = PstVariant::kOst2013;
};

using Variants = ::testing::Types<unsigned int, unsigned long long, pstcore::ost2013_type>;

inline std::wstring Wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

// The database over `opened`, which must open as variant T.
template <class T>
boost::shared_ptr<pstcore::database_impl<T>> OpenAs(const boost::shared_ptr<pstcore::file>& opened) {
  auto db = boost::dynamic_pointer_cast<pstcore::database_impl<T>>(pstcore::open_database(opened));
  if (!db) throw std::runtime_error("the file did not open as the expected variant");
  return db;
}

template <class T>
boost::shared_ptr<pstcore::database_impl<T>> OpenAs(const std::string& path) {
  return OpenAs<T>(boost::make_shared<pstcore::file>(path, false));
}

// A typed test over the three variants: a fixture of variant T in a temporary folder.
template <class T>
class VariantTest : public ::testing::Test {
 protected:
  static constexpr PstVariant kVariant = VariantOf<T>::value;

  VariantTest() : fixture_(kVariant) {}

  // Writes the fixture as "file.pst" and returns its path.
  std::string Write() { return folder_.Write("file.pst", fixture_.Image()); }
  boost::shared_ptr<pstcore::database_impl<T>> Open() { return OpenAs<T>(Write()); }
  // The file as it is on disk (what a database wrote reaches it when the database closes).
  std::string OnDisk() const { return TempFolder::ReadFile(folder_.File("file.pst")); }

  TempFolder folder_;
  PstFixture fixture_;
};

}  // namespace pst_testing
