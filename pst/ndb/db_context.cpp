#include "pst/ndb/db_context.h"

#include <boost/make_shared.hpp>

#include "Common/CommonLib/StringConversion.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

namespace {

// A database of variant T over `opened`, or empty when the header is another variant's.
template <class T>
boost::shared_ptr<db_context> try_variant(const boost::shared_ptr<file>& opened) {
  try {
    return boost::make_shared<database_impl<T>>(opened);
  } catch (const invalid_format&) {
    return {};
  }
}

}  // namespace

boost::shared_ptr<db_context> open_database(const boost::shared_ptr<file>& opened) {
  if (auto db = try_variant<unsigned int>(opened)) return db;
  if (auto db = try_variant<unsigned long long>(opened)) return db;
  return try_variant<ost2013_type>(opened);
}

boost::shared_ptr<db_context> open_database(const std::wstring& path, bool read_only) {
  // The file system takes paths as UTF-8 bytes.
  return open_database(boost::make_shared<file>(ZentrelStringUtilities::WStringToUTF8(path), read_only));
}

}  // namespace pstcore
