// Test support: a tiny FTP responder on 127.0.0.1 with canned replies, each control connection
// served on a thread of its own. It keeps a set of folders (CWD and MKD work on
// it), answers FEAT with a given reply, takes any user and password, and with a TLS context
// answers AUTH by switching the connection to TLS (or speaks TLS from the first byte). It moves no
// data: there is no data connection. Every command line it receives is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Accepts connections on one thread and hands each to a session thread, which reads a command
// line, picks the reply by its verb and sends it before reading the next. The working folder
// belongs to the connection, while the folder set, the command log and the list of open
// descriptors are shared by the sessions under one mutex. That mutex is released before a reply
// goes out, so a slow client does not hold up the others. Destruction ends the accepting first,
// then cuts off the sessions still open and joins their threads.
class CannedFTPServer {
 public:
  struct Options {
    // Absolute paths without a trailing slash, the form Resolve produces; an entry such as "/pub/"
    // would never match.
    std::set<std::string> folders{"/"};
    // The whole reply to FEAT; empty answers "502".
    std::string features = "211-Features:\r\n MLST type*;size*;modify*;\r\n UTF8\r\n211 End\r\n";
    SSL_CTX* tls = nullptr;  // not owned
    // Needs `tls` set, as the handshake then comes before the greeting.
    bool implicitTLS = false;
  };

  explicit CannedFTPServer(Options options) : options_(std::move(options)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at zero, so the system picks a free one and getsockname reads back which.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the canned FTP server cannot listen");
    port_ = ntohs(address.sin_port);
    // Started in the body, not the initialiser list, because Serve uses members declared after
    // thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  CannedFTPServer() : CannedFTPServer(Options()) {}

  ~CannedFTPServer() {
    stopping_ = true;
    // Wakes the blocked accept4; stopping_ is already set, so the loop then ends.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // With the accepting thread joined, no session can be added any more. The shutdown makes a
      // blocked read return, which ends that session.
      for (const int fd : sessions_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, which each session takes to remove its descriptor before it
    // finishes.
    for (std::thread& session : sessionThreads_) session.join();
    close(listener_);
  }
  CannedFTPServer(const CannedFTPServer&) = delete;
  CannedFTPServer& operator=(const CannedFTPServer&) = delete;

  int Port() const { return port_; }

  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> guard(mutex_);
    return commands_;
  }
  // The commands received whose verb is one of `verbs`.
  std::vector<std::string> Commands(const std::set<std::string>& verbs) {
    std::vector<std::string> chosen;
    // Commands() takes the mutex itself, so it must not be held here. Verbs are compared as the
    // client sent them: "cwd /a" is not found under "CWD".
    for (const std::string& command : Commands())
      if (verbs.count(command.substr(0, command.find(' '))) != 0) chosen.push_back(command);
    return chosen;
  }
  std::set<std::string> Folders() {
    std::lock_guard<std::mutex> guard(mutex_);
    return options_.folders;
  }
  int Connections() const { return connections_; }

 private:
  struct Connection {
    int fd;
    SSL* ssl = nullptr;
    std::string pending;
    std::string cwd;

    bool Send(const std::string& text) {
      if (ssl != nullptr) return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0;
      // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE
      // that would end the test program.
      return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // One line without its CR LF; false when the peer has gone.
    bool ReadLine(std::string& line) {
      for (;;) {
        const size_t end = pending.find("\r\n");
        if (end != std::string::npos) {
          line = pending.substr(0, end);
          // Bytes after the line stay for the next call: "PWD\r\nQUIT\r\n" received in one block
          // gives "PWD", then "QUIT" without another read.
          pending.erase(0, end + 2);
          return true;
        }
        char block[512];
        const int n =
            ssl != nullptr ? SSL_read(ssl, block, sizeof block) : static_cast<int>(recv(fd, block, sizeof block, 0));
        if (n <= 0) return false;
        pending.append(block, static_cast<size_t>(n));
      }
    }
    bool StartTLS(SSL_CTX* context) {
      ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      return SSL_accept(ssl) == 1;
    }
  };

  void Serve() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> guard(mutex_);
      sessions_.insert(fd);
      // The thread is stored under the same lock as its descriptor. Finished threads stay in the
      // list until the destructor joins them.
      sessionThreads_.emplace_back([this, fd] {
        Session(fd);
        std::lock_guard<std::mutex> guard(mutex_);
        // Removed and closed under one lock, so the destructor never shuts down a number that the
        // system has since given to another socket.
        sessions_.erase(fd);
        close(fd);
      });
    }
  }

  void Session(int fd) {
    Connection connection{fd, nullptr, {}, "/"};
    if (!options_.implicitTLS || connection.StartTLS(options_.tls)) {
      connection.Send("220 Canned FTP ready\r\n");
      for (std::string line; connection.ReadLine(line);) {
        if (!Reply(connection, line)) break;
      }
    }
    // Also reached after a failed handshake. SSL_free leaves the descriptor open, and the
    // session's thread closes it.
    if (connection.ssl != nullptr) {
      SSL_shutdown(connection.ssl);
      SSL_free(connection.ssl);
    }
  }

  static std::string Resolve(const std::string& cwd, const std::string& path) {
    // From "/a", "b/" gives "/a/b"; from "/", "b" gives "/b". A ".." is kept as plain text.
    std::string full = !path.empty() && path.front() == '/' ? path : (cwd == "/" ? "/" : cwd + "/") + path;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
  }

  // Answers one command; false ends the session.
  bool Reply(Connection& connection, const std::string& line) {
    const size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "AUTH") {
      Record(line);
      if (options_.tls == nullptr) return connection.Send("502 Not implemented\r\n");
      // The 234 goes out unencrypted, and the handshake follows on the same socket. If it fails,
      // the session ends.
      return connection.Send("234 Proceed\r\n") && connection.StartTLS(options_.tls);
    }
    if (verb == "QUIT") {
      Record(line);
      connection.Send("221 Bye\r\n");
      return false;
    }
    return connection.Send(Answer(connection.cwd, line, verb, argument));
  }

  void Record(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    commands_.push_back(line);
  }

  std::string Answer(std::string& cwd, const std::string& line, const std::string& verb, const std::string& argument) {
    // Held for the whole answer, so when two sessions create the same folder, exactly one
    // succeeds.
    std::lock_guard<std::mutex> guard(mutex_);
    commands_.push_back(line);
    if (verb == "USER") return "331 Password required\r\n";
    if (verb == "PASS") return "230 Logged in\r\n";
    if (verb == "PWD") return "257 \"" + cwd + "\" is the current folder\r\n";
    if (verb == "CWD") {
      const std::string target = Resolve(cwd, argument);
      if (argument.empty() || options_.folders.count(target) == 0) return "550 No such folder\r\n";
      cwd = target;
      return "250 OK\r\n";
    }
    if (verb == "MKD") {
      const std::string target = Resolve(cwd, argument);
      // The parent of "/a/b" is "/a"; for "/a" the slash is at 0, and the minimum length of 1
      // keeps "/".
      const std::string parent = target.substr(0, std::max<size_t>(target.rfind('/'), 1));
      if (argument.empty() || options_.folders.count(target) != 0 || options_.folders.count(parent) == 0)
        return "550 Cannot create\r\n";
      options_.folders.insert(target);
      return "257 \"" + target + "\" created\r\n";
    }
    if (verb == "FEAT") return options_.features.empty() ? "502 Not implemented\r\n" : options_.features;
    if (verb == "SYST") return "215 UNIX Type: L8\r\n";
    if (verb == "OPTS" || verb == "TYPE" || verb == "PBSZ" || verb == "PROT" || verb == "NOOP") return "200 OK\r\n";
    return "502 Not implemented\r\n";
  }

  Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::set<int> sessions_;
  std::vector<std::thread> sessionThreads_;
  std::vector<std::string> commands_;
};
