// Cancellation of a long operation (a store load, an export), asked for by the user interface and
// polled by the engine before every step.
#pragma once

namespace ZentrelCommon {

class ICancelable {
 public:
  virtual ~ICancelable() = default;

  // True once cancellation was asked for. During one load or export the answer only ever goes from
  // false to true. May be asked from any thread.
  virtual bool IsCancelled() = 0;
  // Asks the operation to stop at its next check.
  virtual void Cancel() = 0;
};

}  // namespace ZentrelCommon
