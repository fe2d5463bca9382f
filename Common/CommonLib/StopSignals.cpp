#include "Common/CommonLib/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace ZentrelCommon {

namespace {

std::atomic<int> received{0};
std::atomic<int> readFd{-1};
std::atomic<int> writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

extern "C" void OnStopSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  received.compare_exchange_strong(none, signal);
  const char byte = 1;
  // A full pipe already says that a signal came.
  if (const int fd = writeFd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = savedErrno;
}

void InstallOnce() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "making the pipe of the stop signals");
  readFd = fds[0];
  writeFd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes go on: the program sees the request between its steps.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the process was started with ignored stays so: whoever started it asked for that
    // (SIGHUP under nohup, SIGINT of a job a shell runs in the background).
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &action, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "installing the handler of a stop signal");
  }
}

}  // namespace

void StopSignals::Install() {
  static std::once_flag once;
  std::call_once(once, InstallOnce);
}

int StopSignals::Received() { return received.load(); }

int StopSignals::ReadFd() { return readFd.load(); }

bool SignalCancelable::IsCancelled() { return cancelled_.load() || StopSignals::Received() != 0; }

void SignalCancelable::Cancel() { cancelled_ = true; }

}  // namespace ZentrelCommon
