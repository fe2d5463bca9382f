// Test support: the files that are not regular files, put where a source expects one: a FIFO
// (whose open for reading waits for a writer unless it is opened not to wait) and a socket (whose
// open fails). Each replaces whatever is at the path.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace special_files {

enum class Kind { kFifo, kSocket };

inline const char* NameOf(Kind kind) { return kind == Kind::kFifo ? "FIFO" : "socket"; }

// Puts a FIFO or a socket at `path` in place of what is there.
inline void Make(Kind kind, const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  if (kind == Kind::kFifo) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A socket's path must fit its address: it is bound from its folder under its short name.
  const std::string name = path.filename().string();
  if (name.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket name too long " + name);
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket < 0) throw std::runtime_error("socket");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(path.parent_path());
  const int bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  std::filesystem::current_path(before);
  ::close(socket);
  if (bound != 0) throw std::runtime_error("bind " + path.string());
}

}  // namespace special_files
