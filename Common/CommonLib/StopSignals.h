// The signals that ask a process to end (SIGTERM at a logout or from a service manager, SIGINT
// from Ctrl+C, SIGHUP when the terminal closes) turned into a stop request that the program sees
// as it sees a click on Stop: an export then stops after the item at hand, commits what it wrote
// and ends its log and report as a stopped export, instead of dying with its work since the last
// commit lost.
//
// The handler does only what a signal handler may: it stores the signal's number in a lock-free
// atomic and writes one byte into a pipe. The program asks Received() between items (an
// ICancelable over it), or waits for the pipe's read end to become readable in its event loop.
#pragma once

#include <atomic>

#include "Common/CommonLib/ICancelable.h"

namespace ZentrelCommon {

class StopSignals {
 public:
  // Installs the handler for SIGTERM, SIGINT and SIGHUP (once per process; later calls do
  // nothing), each but one the process was started with ignored, which stays ignored. Throws
  // std::system_error when the pipe cannot be made or a handler installed.
  static void Install();
  // The signal received first, 0 while none was.
  static int Received();
  // The read end of the pipe, readable once a signal was received (non-blocking, close-on-exec);
  // -1 before Install.
  static int ReadFd();
};

// A cancel request that a stop signal also makes: IsCancelled is true once Cancel was called or
// one of the signals of StopSignals was received (StopSignals::Install must have run for that).
class SignalCancelable : public ICancelable {
 public:
  bool IsCancelled() override;
  void Cancel() override;

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace ZentrelCommon
