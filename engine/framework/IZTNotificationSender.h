// The base of every object that posts notifications: each store and each folder.
#pragma once

#include <cstdint>

namespace ZentrelMIMEEngineCommon {

class IZTNotificationSender {
 public:
  virtual ~IZTNotificationSender() = default;

  // One identifier shared by every store class, another shared by every folder class.
  virtual uint64_t GetSenderTypeID() const = 0;
};

// The next value of the process-wide counter of sender classes: 1, 2, 3 ...
uint64_t AssignSenderTypeID();

// The identifiers every store class and every folder class answer. Each is numbered once, the
// first time it is asked for, and never changes afterwards.
uint64_t StoreSenderTypeID();
uint64_t FolderSenderTypeID();

}  // namespace ZentrelMIMEEngineCommon
