// A storage location: where a store's source lives, as a path value of some scheme. A closed
// store takes a new source path from the first location it is given.
#pragma once

#include <boost/enable_shared_from_this.hpp>

#include "Common/CommonLib/ZTPath.h"

namespace ZentrelMIMEEngineCommon {

class ILocationBase : public boost::enable_shared_from_this<ILocationBase> {
 public:
  virtual ~ILocationBase() = default;

  // The location's path; its text becomes a store's source path.
  virtual ZTPath GetLocationPath() const = 0;
};

// A location that is just a path.
class StorageLocation : public ILocationBase {
 public:
  explicit StorageLocation(ZTPath path) : path_(std::move(path)) {}

  ZTPath GetLocationPath() const override { return path_; }

 private:
  ZTPath path_;
};

}  // namespace ZentrelMIMEEngineCommon
