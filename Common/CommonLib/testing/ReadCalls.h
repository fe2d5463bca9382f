// Test support: the read system calls that a piece of code makes, as the system counts them ("syscr"
// of /proc/self/io: every thread's, so a test counts while its own threads alone read).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

// The count so far; its own read is counted in the next one.
inline uint64_t ReadSystemCallsSoFar() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strstr(text, "syscr:");
  return at != nullptr ? std::strtoull(at + 6, nullptr, 10) : 0;
}

inline uint64_t ReadSystemCalls(const std::function<void()>& code) {
  const uint64_t before = ReadSystemCallsSoFar();
  code();
  return ReadSystemCallsSoFar() - before - 1;
}
