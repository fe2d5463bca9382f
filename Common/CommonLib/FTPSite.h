// An FTP, FTPS or SFTP site, as the FTP path traits refer to it, and the folder creation it does
// with FTP commands sent through the process-wide CurlMultiW.
//
// One connection (a CurlW) per site, made on first use and reused; its mutex (not recursive) is
// held by an FTPConnectionLock for one whole operation, so operations on one site run one at a
// time. Credentials: the password comes from the site or, when the site has none, from the
// process-wide credentials provider; copies made for a connection are wiped once handed to libcurl
// and the provider's answer is never kept.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Common/CommonLib/CurlW.h"

// Security modes of a site.
enum FTPSecurity : uint32_t {
  kFTPTryTLS = 0,       // ftp://, TLS when the server offers it (and then verified)
  kFTPRequireTLS = 1,   // ftp://, TLS required for control and data
  kFTPImplicitTLS = 2,  // ftps://, TLS from the first byte
  kFTPSSH = 3,          // sftp://
};

// Supplies the password of a site account that has none stored.
class ICredentialsProvider {
 public:
  virtual ~ICredentialsProvider() = default;
  // Fills `password` for the account (the site's Base64 account text); false when there is none.
  virtual bool ProvidePassword(const std::string& account, std::string& password) = 0;
};

// The process-wide credentials provider; empty unless one was installed.
boost::shared_ptr<ICredentialsProvider> GetCredentialsProvider();
void SetCredentialsProvider(boost::shared_ptr<ICredentialsProvider> provider);

// Splits the Base64-decoded `text` at "|" (adjacent separators count as one) and stores its first
// two pieces; an output whose piece does not exist is left unchanged.
void DecodeAccountText(const std::string& text, std::string& first, std::string& second);

// Gathers the text of one reply (of the given code) from the reply lines libcurl hands to its
// header function: a one-line reply's text, or a multi-line reply's first-line text and the lines
// between its first and last, each with its line end.
struct FTPReplyCollector {
  explicit FTPReplyCollector(std::string replyCode) : code(std::move(replyCode)) {}

  void Collect(const char* line, size_t length);
  // CURLOPT_HEADERFUNCTION over an FTPReplyCollector*. Takes every line.
  static size_t Callback(char* data, size_t size, size_t count, void* collector);

  std::string code;
  std::string text;
  bool inMultiLine = false;
  bool done = false;
};

// A site's connection, ready for one operation, with the site's connection mutex held.
class FTPConnectionLock {
 public:
  FTPConnectionLock(std::unique_lock<std::mutex> lock, boost::shared_ptr<CurlW> connection)
      : lock_(std::move(lock)), connection_(std::move(connection)) {}
  FTPConnectionLock(FTPConnectionLock&&) = default;
  // Takes the credentials off the handle.
  ~FTPConnectionLock();

  CurlW& Connection() const { return *connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  boost::shared_ptr<CurlW> connection_;
};

class FTPSite {
 public:
  // `account` is Base64 of two pieces joined by "|", the second being the user name.
  FTPSite(std::string host, int32_t port, std::string account, std::string password, uint32_t security);
  FTPSite(const FTPSite&) = delete;
  FTPSite& operator=(const FTPSite&) = delete;

  // Scheme by security mode, host, ":" and the port in decimal.
  std::string BuildURL() const;
  // The account's second piece; empty when there is none.
  std::string GetUserName() const;

  // The connection set up for the site: its URL, the TLS options of the security mode, a connect
  // time-out of 15 seconds, the credentials when the account names a user, and the site's error
  // buffer.
  FTPConnectionLock OpenConnection();

  // Makes sure the server's feature list (FEAT) is known; `hasMLST`, when given, tells whether it
  // names MLST. False when the server could not be asked; a successful answer is kept for the
  // site's lifetime.
  bool ProbeFeatures(bool* hasMLST = nullptr);

  // Creates the folder at `path` (absolute, "/" separators), and with `recursive` every missing
  // parent. False on any failure, and for a path holding a CR, an LF or a NUL, which could not be
  // sent as one command.
  bool CreateFolder(const std::string& path, bool recursive);

  // libcurl's message for the last failed operation.
  std::string LastError() const { return errorBuffer_; }

 private:
  // Runs the commands (after "OPTS UTF8 ON" when `utf8`) before a transfer that moves no data.
  CURLcode SendCommands(FTPConnectionLock& connection, bool utf8, const std::vector<std::string>& commands);

  std::string host_;
  int32_t port_;
  std::string account_;
  std::string password_;
  uint32_t security_;
  boost::shared_ptr<CurlW> connection_;
  std::mutex connectionMutex_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string features_;  // lower case; empty until probed
};
