/*
 * Runs FTP commands over one libcurl connection kept per site. OpenConnection takes the site's
 * mutex, prepares the connection and returns both as a lock object, which SendCommands needs and
 * whose end removes the user name and password from the handle. ProbeFeatures sends FEAT once,
 * gathers the reply through FTPReplyCollector and keeps it in lower case; CreateFolder uses it to
 * decide whether to switch the server to UTF-8 before it sends folder names.
 */
#include "Common/CommonLib/FTPSite.h"

#include <strings.h>

#include <algorithm>
#include <boost/algorithm/string/split.hpp>
#include <cctype>

#include "Common/CommonLib/CurlMultiW.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/TextCodecs.h"
#include "Common/CommonLib/ftp_reply_format.h"

namespace {

// Guards `provider`, which is shared by the whole process. Readers get their own shared pointer,
// so a provider in use survives its replacement.
std::mutex providerMutex;
boost::shared_ptr<ICredentialsProvider> provider;

// Overwrites a text that held a secret before it is released.
void Wipe(std::string& text) {
  // A plain memset before the release could be removed by the compiler as having no effect;
  // explicit_bzero is not.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

void Wipe(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

// The path's components: "/" for a leading separator, then every non-empty name.
std::vector<std::string> Components(const std::string& path) {
  // "/a//b/" gives "/", "a" and "b": doubled and trailing separators add nothing.
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  size_t at = 0;
  while (at < path.size()) {
    // After the last separator find returns npos; min turns that into the end of the path, which
    // also ends the loop.
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Adds a separator only where one is needed: "/" and "a" give "/a", and an empty folder gives the
// name alone.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

boost::shared_ptr<ICredentialsProvider> GetCredentialsProvider() {
  std::lock_guard<std::mutex> guard(providerMutex);
  return provider;
}

void SetCredentialsProvider(boost::shared_ptr<ICredentialsProvider> credentials) {
  std::lock_guard<std::mutex> guard(providerMutex);
  provider = std::move(credentials);
}

// Splits the decoded text at '|', with a run of them counting as one: "a||b" gives "a" and "b". An
// output whose piece is absent keeps its old value, so callers pass empty strings.
void DecodeAccountText(const std::string& text, std::string& first, std::string& second) {
  std::vector<unsigned char> decoded;
  Base64Decode(std::vector<unsigned char>(text.begin(), text.end()), decoded);
  std::string plain(decoded.begin(), decoded.end());
  Wipe(decoded);
  std::vector<std::string> pieces;
  boost::split(
      pieces, plain, [](char c) { return c == '|'; }, boost::token_compress_on);
  Wipe(plain);
  if (!pieces.empty()) first = pieces[0];
  if (pieces.size() > 1) second = pieces[1];
  for (std::string& piece : pieces) Wipe(piece);
}

// Gathers the text of the first reply that carries `code`. The opening line is added without the
// code and the character after it, inner lines are added whole, and the closing line only ends the
// reply. Lines before the reply or after its end are ignored.
void FTPReplyCollector::Collect(const char* line, size_t length) {
  if (done) return;
  // The line must be longer than the code, because the character after the code is read below.
  if (length > code.size() && std::equal(code.begin(), code.end(), line)) {
    if (inMultiLine) {
      inMultiLine = false;
      done = true;
      return;
    }
    if (line[code.size()] == ftp_reply::kContinuation) {
      inMultiLine = true;
    } else {
      done = true;
    }
    text.append(line + code.size() + 1, length - code.size() - 1);
  } else if (inMultiLine) {
    text.append(line, length);
  }
}

size_t FTPReplyCollector::Callback(char* data, size_t size, size_t count, void* collector) {
  static_cast<FTPReplyCollector*>(collector)->Collect(data, size * count);
  // libcurl takes any other count as an error and aborts the transfer.
  return size * count;
}

FTPConnectionLock::~FTPConnectionLock() {
  // The handle is used again for later commands, so the credentials must not stay in it; a null
  // option makes libcurl drop its copy.
  if (connection_ && connection_->Handle() != nullptr) {
    curl_easy_setopt(connection_->Handle(), CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(connection_->Handle(), CURLOPT_PASSWORD, nullptr);
  }
}

FTPSite::FTPSite(std::string host, int32_t port, std::string account, std::string password, uint32_t security)
    : host_(std::move(host)),
      port_(port),
      account_(std::move(account)),
      password_(std::move(password)),
      security_(security) {}

std::string FTPSite::BuildURL() const {
  const char* scheme = security_ == kFTPImplicitTLS ? "ftps://" : security_ == kFTPSSH ? "sftp://" : "ftp://";
  return scheme + host_ + ":" + std::to_string(port_);
}

std::string FTPSite::GetUserName() const {
  std::string first;
  std::string user;
  DecodeAccountText(account_, first, user);
  Wipe(first);
  return user;
}

// Blocks while another lock object of this site exists, so a thread must give up its own before it
// calls this again. The handle in the result may be null, which callers check.
FTPConnectionLock FTPSite::OpenConnection() {
  std::unique_lock<std::mutex> lock(connectionMutex_);
  if (!connection_) {
    connection_ = boost::make_shared<CurlW>(BuildURL(), "");
  } else {
    connection_->Setup(BuildURL(), "");
  }
  FTPConnectionLock connection(std::move(lock), connection_);
  CURL* h = connection_->Handle();
  if (h == nullptr) return connection;

  // The security mode holds whether or not the account names a user.
  if (security_ == kFTPTryTLS) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  // CURLUSESSL_ALL fails the transfer when TLS cannot be had, where CURLUSESSL_TRY goes on without
  // it.
  if (security_ == kFTPRequireTLS) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);

  std::string user = GetUserName();
  if (!user.empty()) {
    std::string password = password_;
    // A password given to the constructor wins; the provider is asked only when there is none.
    if (password.empty()) {
      if (const auto credentials = GetCredentialsProvider()) credentials->ProvidePassword(account_, password);
    }
    // libcurl keeps copies of its own.
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    Wipe(password);
  }
  Wipe(user);
  errorBuffer_[0] = '\0';
  // libcurl keeps this pointer and writes to it during later transfers, so the buffer is a member
  // and not a local.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  return connection;
}

bool FTPSite::ProbeFeatures(bool* hasMLST) {
  FTPConnectionLock connection = OpenConnection();
  // Read under the connection's mutex. A failed probe leaves it empty, so the next call asks
  // again.
  if (features_.empty()) {
    CURL* h = connection.Connection().Handle();
    if (h == nullptr) return false;
    FTPReplyCollector collector(ftp_reply::kFeatures);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, FTPReplyCollector::Callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
    const CURLcode result = SendCommands(connection, false, {"FEAT"});
    // The collector is a local, so the handle must forget it before any return below.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    if (result != CURLE_OK || !collector.done) return false;
    features_ = collector.text;
    std::transform(features_.begin(), features_.end(), features_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (hasMLST != nullptr) *hasMLST = features_.find("mlst") != std::string::npos;
  return true;
}

CURLcode FTPSite::SendCommands(FTPConnectionLock& connection, bool utf8, const std::vector<std::string>& commands) {
  CURL* h = connection.Connection().Handle();
  if (h == nullptr) return CURLE_FAILED_INIT;
  curl_slist* list = nullptr;
  std::vector<std::string> all;
  if (utf8) all.emplace_back("OPTS UTF8 ON");
  all.insert(all.end(), commands.begin(), commands.end());
  for (const std::string& command : all) {
    // A failed append returns null and leaves the old list alone, so the result goes into a second
    // pointer and the list can still be freed.
    curl_slist* longer = curl_slist_append(list, command.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return CURLE_OUT_OF_MEMORY;
    }
    list = longer;
  }
  const boost::shared_ptr<curl_slist> held(list, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_QUOTE, list);
  const CURLcode result = CurlMultiW::Perform(connection.Connection());
  // libcurl does not copy the list, so the handle has to let go of it before `held` frees it on
  // return.
  curl_easy_setopt(h, CURLOPT_QUOTE, nullptr);
  return result;
}

bool FTPSite::CreateFolder(const std::string& path, bool recursive) {
  // A line end would split the path into a second FTP command. The length of 3 is needed to
  // include the NUL, which would otherwise end the literal.
  if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: FTPSite::CreateFolder - A folder path holding a CR, an LF or a NUL is refused\n");
    return false;
  }
  // Probed before the connection is taken: its mutex is not recursive.
  const bool probed = ProbeFeatures();
  FTPConnectionLock connection = OpenConnection();
  const bool utf8 = probed && features_.find("utf8") != std::string::npos;
  const std::vector<std::string> parts = Components(path);
  if (parts.empty()) return false;

  if (!recursive) {
    std::string parent;
    // "/a/b/c" gives the parent "/a/b", which must exist already.
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent = Join(parent, parts[i]);
    return SendCommands(connection, utf8, {"CWD " + parent, "MKD " + parts.back()}) == CURLE_OK;
  }

  const CURLcode exists = SendCommands(connection, utf8, {"CWD " + path});
  if (exists == CURLE_OK) return true;
  // After a timeout the walk would only wait again for each component.
  if (exists == CURLE_OPERATION_TIMEDOUT) return false;
  std::string walked;
  bool probing = true;
  for (const std::string& part : parts) {
    const std::string next = Join(walked, part);
    // For "/a/b/c" with only "/a" present, "/" and "/a" are entered, "/a/b" fails, and then "b" is
    // made in "/a" and "c" in "/a/b".
    if (probing && SendCommands(connection, utf8, {"CWD " + next}) == CURLE_OK) {
      walked = next;
      continue;
    }
    // Nothing can exist below a missing folder, so the rest are made without a probe. If one
    // fails, those made before it remain.
    probing = false;
    if (SendCommands(connection, utf8, {"CWD " + walked, "MKD " + part}) != CURLE_OK) return false;
    walked = next;
  }
  return true;
}
