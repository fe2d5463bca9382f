#include "Common/CommonLib/FTPSite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "Common/CommonLib/TextCodecs.h"
#include "Common/CommonLib/ZTPath.h"
#include "Common/CommonLib/testing/CannedFTPServer.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ScopedCurlEngine.h"
#include "Common/CommonLib/testing/SelfSignedCertificate.h"

namespace {

std::string Account(const std::string& plain) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
}

// Decodes to the pieces "id-42" and "alice", so the login is alice. CountingProvider compares
// against this Base64 form, not the decoded text.
const std::string kAlice = Account("id-42|alice");

// The site for a canned server on 127.0.0.1.
boost::shared_ptr<FTPSite> SiteFor(const CannedFTPServer& server, const std::string& account = kAlice,
                                   const std::string& password = "s3cret", uint32_t security = kFTPTryTLS) {
  return boost::make_shared<FTPSite>("127.0.0.1", server.Port(), account, password, security);
}

TEST(FTPSite, URLAndUserName) {
  const std::pair<uint32_t, std::string> schemes[] = {{kFTPTryTLS, "ftp://h:21"},
                                                      {kFTPRequireTLS, "ftp://h:21"},
                                                      {kFTPImplicitTLS, "ftps://h:21"},
                                                      {kFTPSSH, "sftp://h:21"}};
  for (const auto& [security, url] : schemes) EXPECT_EQ(FTPSite("h", 21, "", "", security).BuildURL(), url);
  // The port is signed and not range-checked here: -1 is printed as it is.
  EXPECT_EQ(FTPSite("h", -1, "", "", kFTPTryTLS).BuildURL(), "ftp://h:-1");

  // "x||bob|more" splits into x, bob and more, because the doubled separator counts once, so the
  // second piece is bob. A leading separator still yields an empty first piece, which makes carol
  // the second.
  const std::pair<std::string, std::string> users[] = {
      {"id-42|alice", "alice"}, {"x||bob|more", "bob"}, {"|carol", "carol"}, {"nobody", ""}, {"", ""}};
  for (const auto& [plain, user] : users) EXPECT_EQ(FTPSite("h", 21, Account(plain), "", 0).GetUserName(), user);

  // Filled beforehand, so that an output left alone can be told from one set to empty.
  std::string first = "kept";
  std::string second = "kept";
  DecodeAccountText(Account("only"), first, second);
  EXPECT_EQ(first, "only");
  EXPECT_EQ(second, "kept") << "a missing piece leaves its output alone";
}

TEST(FTPSite, TheReplyCollectorGathersOneReply) {
  struct Case {
    std::vector<std::string> lines;
    bool done;
    std::string text;
  };
  // In the first case the 230 line has another code and is passed over, "211 End" closes the reply
  // without adding its text, and "211 Late" comes after the end. The third reply is never closed,
  // so its text is there but done stays false. In the last, an indented code does not open a
  // reply, and "21" is shorter than the code itself.
  const Case cases[] = {
      {{"230 Logged in\r\n", "211-Features:\r\n", " MLST type*;\r\n", " UTF8\r\n", "211 End\r\n", "211 Late\r\n"},
       true,
       "Features:\r\n MLST type*;\r\n UTF8\r\n"},
      {{"211 Just this\r\n", "211 And not this\r\n"}, true, "Just this\r\n"},
      {{"211-Open\r\n", " still open\r\n"}, false, "Open\r\n still open\r\n"},
      {{"500 Unknown\r\n", " 211 indented\r\n", "21"}, false, ""},
  };
  for (const Case& c : cases) {
    FTPReplyCollector collector("211");
    for (std::string line : c.lines) {
      // libcurl aborts a transfer when its header function returns anything but the size it was
      // given, so even ignored lines must be reported as taken.
      EXPECT_EQ(FTPReplyCollector::Callback(line.data(), 1, line.size(), &collector), line.size());
    }
    EXPECT_EQ(collector.done, c.done) << c.lines[0];
    EXPECT_EQ(collector.text, c.text) << c.lines[0];
  }
}

TEST(FTPSite, TheReplyCollectorTakesAnyBytesFromTheServer) {
  const std::string reply = "211-Features:\r\n MLST type*;\r\n UTF8\r\n211 End\r\n";
  // Puts each of six values at each of the 45 positions, 270 replies in all, a few of them equal
  // to the original.
  for (size_t at = 0; at < reply.size(); ++at) {
    for (const char value : {'\0', '\n', '-', '1', ' ', '\xFF'}) {
      std::string corrupt = reply;
      corrupt[at] = value;
      FTPReplyCollector collector("211");
      size_t given = 0;
      // Cut into lines as libcurl does, and also the cut-off rest.
      for (size_t begin = 0; begin < corrupt.size();) {
        // When no line end is left, find gives npos, the minimum cuts it to the last index, and
        // end becomes the size. The rest is then handed over as one unterminated line and the loop
        // ends.
        const size_t end = std::min(corrupt.find('\n', begin), corrupt.size() - 1) + 1;
        std::string line = corrupt.substr(begin, end - begin);
        EXPECT_EQ(FTPReplyCollector::Callback(line.data(), 1, line.size(), &collector), line.size());
        given += line.size();
        begin = end;
      }
      // Whatever the bytes, the collector may not hold more text than it was handed.
      EXPECT_LE(collector.text.size(), given) << at;
    }
  }
}

TEST(FTPSite, FeaturesAreProbedOnceAndKept) {
  CannedFTPServer server;
  ScopedCurlEngine engine;
  const auto site = SiteFor(server);
  bool mlst = false;
  EXPECT_TRUE(site->ProbeFeatures(&mlst));
  EXPECT_TRUE(mlst);
  EXPECT_TRUE(site->ProbeFeatures());
  EXPECT_EQ(server.Commands({"FEAT"}).size(), 1u);

  CannedFTPServer::Options plain;
  plain.features = "211 UTF8\r\n";
  CannedFTPServer other(plain);
  // mlst is still true from the first server, so the false below shows that a successful probe
  // writes the answer either way.
  EXPECT_TRUE(SiteFor(other)->ProbeFeatures(&mlst));
  EXPECT_FALSE(mlst);

  CannedFTPServer::Options none;
  none.features.clear();
  CannedFTPServer old(none);
  EXPECT_FALSE(SiteFor(old)->ProbeFeatures(&mlst)) << "a server that does not know FEAT";
}

TEST(FTPSite, ProbingWithoutAnEngineFails) {
  CannedFTPServer server;
  CurlMultiW::SetInstance(nullptr);
  EXPECT_FALSE(SiteFor(server)->ProbeFeatures());
  EXPECT_EQ(server.Connections(), 0);
}

TEST(FTPSite, CreateFolderWalksTheTreeAndMakesWhatIsMissing) {
  CannedFTPServer::Options options;
  options.folders = {"/", "/a"};
  CannedFTPServer server(options);
  ScopedCurlEngine engine;
  const auto site = SiteFor(server);
  EXPECT_TRUE(site->CreateFolder("/a/b/c", true));
  // The target is tried first, then each level from the root down until /a/b is found missing.
  // Each missing folder is then made from inside its parent, as a CWD and an MKD in one command
  // list.
  const std::vector<std::string> sent = {"CWD /a/b/c", "CWD /", "CWD /a",   "CWD /a/b",
                                         "CWD /a",     "MKD b", "CWD /a/b", "MKD c"};
  EXPECT_EQ(server.Commands({"CWD", "MKD"}), sent);
  // Eight commands went out in six lists: four single CWDs and two CWD and MKD pairs, hence the
  // size less 2.
  EXPECT_EQ(server.Commands({"OPTS"}).size(), sent.size() - 2) << "each command list begins with OPTS UTF8 ON";
  EXPECT_TRUE(server.Folders().count("/a/b/c"));

  EXPECT_TRUE(site->CreateFolder("/a/b/c", true)) << "an existing folder";
  EXPECT_FALSE(site->CreateFolder("/x/y", false)) << "a missing parent";
  EXPECT_TRUE(site->CreateFolder("/a/d", false));
  // Without the recursive flag an existing folder counts as a failure, while the recursive call
  // above succeeds on one.
  EXPECT_FALSE(site->CreateFolder("/a/d", false)) << "made already";
  EXPECT_TRUE(server.Folders().count("/a/d"));
}

TEST(FTPSite, FolderFunctionsTakeTheFTPBranch) {
  CannedFTPServer server;
  ScopedCurlEngine engine;
  const auto traits = boost::make_shared<ZTFileSystem::ZTPathTraitsFTP>(SiteFor(server));
  // The relative path ends up below the root, as /p/q. The next call relies on /p having been made
  // here, since it makes one level only.
  EXPECT_TRUE(ZTFileSystem::CreateFolderTree(ZTPath(traits, "p/q")));
  EXPECT_TRUE(ZTFileSystem::CreateFolder(ZTPath(traits, "p/r")));
  EXPECT_EQ(server.Folders(), (std::set<std::string>{"/", "/p", "/p/q", "/p/r"}));
  const auto siteless = boost::make_shared<ZTFileSystem::ZTPathTraitsFTP>(nullptr);
  EXPECT_FALSE(ZTFileSystem::CreateFolderTree(ZTPath(siteless, "/p")));
  EXPECT_FALSE(ZTFileSystem::CreateFolder(ZTPath(siteless, "/p")));
}

TEST(FTPSite, PathsWithLineBreaksAreRefusedUnsent) {
  CannedFTPServer server;
  ScopedCurlEngine engine;
  const auto site = SiteFor(server);
  DiagnosticCapture capture;
  // The last path is built with its length, 4, because the constructor from a literal alone would
  // stop at the NUL and yield "/a".
  for (const std::string& path :
       {std::string("/a\r\nDELE x"), std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)}) {
    EXPECT_FALSE(site->CreateFolder(path, true));
    EXPECT_FALSE(site->CreateFolder(path, false));
  }
  EXPECT_EQ(server.Connections(), 0);
  // Four paths, each tried with and without the recursive flag, give eight messages.
  EXPECT_EQ(capture.Count("ERROR: FTPSite::CreateFolder - A folder path holding a CR, an LF or a NUL is refused\n"), 8);
}

class CountingProvider : public ICredentialsProvider {
 public:
  bool ProvidePassword(const std::string& account, std::string& password) override {
    ++calls;
    if (account != kAlice) return false;
    password = "from-provider";
    return true;
  }
  std::atomic<int> calls{0};
};

TEST(FTPSite, CredentialsAreSentButNeverWrittenToTheDiagnosticChannel) {
  // Declared outside the block, so that it also catches what is written while the site, engine and
  // server are torn down.
  DiagnosticCapture capture(kDiagnosticTrace);
  {
    CannedFTPServer server;
    ScopedCurlEngine engine;
    EXPECT_TRUE(SiteFor(server)->ProbeFeatures());
    EXPECT_EQ(server.Commands({"USER", "PASS"}), (std::vector<std::string>{"USER alice", "PASS s3cret"}));
  }
  // The masked line proves that the trace did cover the login; without it, the missing password
  // below would prove nothing.
  EXPECT_NE(capture.Text().find("> PASS xxxxx"), std::string::npos);
  EXPECT_EQ(capture.Text().find("s3cret"), std::string::npos);
  EXPECT_NE(capture.Text().find("CurlMultiW - Started transfer thread"), std::string::npos);
}

TEST(FTPSite, AnEmptyPasswordIsAskedForAtEachConnectionAndNotKept) {
  const auto provider = boost::make_shared<CountingProvider>();
  SetCredentialsProvider(provider);
  {
    CannedFTPServer server;
    ScopedCurlEngine engine;
    const auto site = SiteFor(server, kAlice, "");
    EXPECT_TRUE(site->CreateFolder("/new", false));
    // One PASS for two provider calls: the second operation reuses the connection that is already
    // logged in, yet the password is asked for again because the site does not keep it.
    EXPECT_EQ(server.Commands({"PASS"}), (std::vector<std::string>{"PASS from-provider"}));
    EXPECT_EQ(provider->calls, 2) << "once for the probe, once for the folder";

    // The account has no separator, so there is no second piece and the user name is empty.
    const auto anonymous = SiteFor(server, Account("no user"), "");
    EXPECT_TRUE(anonymous->ProbeFeatures());
    EXPECT_EQ(provider->calls, 2) << "no user, no password";
  }
  // The provider is process-wide and would otherwise answer for sites in later tests.
  SetCredentialsProvider(nullptr);
}

// A site of the given security on a server whose certificate is self-signed.
void ExpectRefused(uint32_t security) {
  const SelfSignedCertificate certificate("IP:127.0.0.1");
  SSL_CTX* context = certificate.NewServerContext();
  CannedFTPServer::Options options;
  options.tls = context;
  options.implicitTLS = security == kFTPImplicitTLS;
  {
    CannedFTPServer server(options);
    ScopedCurlEngine engine;
    const auto site = SiteFor(server, kAlice, "s3cret", security);
    EXPECT_FALSE(site->ProbeFeatures()) << security;
    EXPECT_FALSE(site->LastError().empty()) << security;
    EXPECT_TRUE(server.Commands({"USER", "PASS"}).empty()) << "no credentials before the peer is verified";
  }
  // Released only after the block has destroyed the server that was given it.
  SSL_CTX_free(context);
}

TEST(FTPSite, EveryTLSModeRefusesAnUnverifiedPeer) {
  // Even the optional mode must fail here: once the server offers TLS, a certificate that cannot
  // be verified ends the attempt instead of falling back to plain text.
  ExpectRefused(kFTPTryTLS);
  ExpectRefused(kFTPRequireTLS);
  ExpectRefused(kFTPImplicitTLS);
}

}  // namespace
