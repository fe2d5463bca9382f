// An object that the process-wide scheduler calls back: the target of a schedule. The scheduler
// keeps its targets only weakly, so a target ends its schedule by going away.
#pragma once

namespace ZentrelMIMEEngineCommon {

class IZTInvocation {
 public:
  virtual ~IZTInvocation() = default;
  // Called on the scheduler's thread; the scheduler passes 0.
  virtual void Invoke(int argument) = 0;
};

}  // namespace ZentrelMIMEEngineCommon
