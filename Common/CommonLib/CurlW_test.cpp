/*
 * Checks the callbacks by calling them directly, then the engine by running real transfers against
 * servers on the loopback address. One server answers canned FTP, one accepts connections but
 * stays silent, and one offers TLS with a self-signed certificate. Between them they cover
 * success, connection reuse, refusal, abort and failed verification.
 */
#include "Common/CommonLib/CurlW.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "Common/CommonLib/CurlMultiW.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/CannedFTPServer.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/ScopedCurlEngine.h"
#include "Common/CommonLib/testing/SelfSignedCertificate.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

// What CurlDebugCallback writes for one block.
std::string Debug(curl_infotype type, std::string block) {
  // The block is taken by value because the callback wants a mutable char pointer.
  DiagnosticCapture capture(kDiagnosticTrace);
  EXPECT_EQ(CurlDebugCallback(nullptr, type, block.data(), block.size(), nullptr), 0);
  return capture.Text();
}

TEST(CurlW, DebugOutputMasksEveryCredentialLine) {
  // A mask runs to the end of its line and takes the CR with it, so "\r\n" comes out as "\n",
  // while unmasked lines keep both characters. Text before the key word stays, as "Proxy-" shows,
  // and "pass word" shows a match that ends with the block instead of a line feed.
  const std::pair<std::string, std::string> sent[] = {
      {"PASS s3cret\r\n", "> PASS xxxxx\n"},
      {"a user login now\r\nNOOP\r\n", "> a user LOGIN xxxxx\nNOOP\r\n"},
      {"AUTHENTICATE PLAIN AGFsaWNlAHMzY3JldA==\r\n", "> AUTHENTICATE xxxxx\n"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "> GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nAuthorization: Basic YTpi\r\nProxy-Authorization: Basic Yzpk\r\n\r\n",
       "> GET / HTTP/1.1\r\nAuthorization: xxxxx\nProxy-Authorization: xxxxx\n\r\n"},
      {"pass word", "> PASS xxxxx"},
  };
  for (const auto& [block, written] : sent) EXPECT_EQ(Debug(CURLINFO_HEADER_OUT, block), written) << block;
  EXPECT_EQ(Debug(CURLINFO_TEXT, "Connected\n"), "* Connected\n");
  // Masking applies to sent headers alone: the same word in a received line comes through
  // unchanged, and the data blocks below write nothing at all.
  EXPECT_EQ(Debug(CURLINFO_HEADER_IN, "230 PASS ok\r\n"), "< 230 PASS ok\r\n");
  EXPECT_EQ(Debug(CURLINFO_DATA_OUT, "PASS s3cret"), "");
  EXPECT_EQ(Debug(CURLINFO_SSL_DATA_IN, "x"), "");
}

TEST(CurlW, CallbacksMoveBytesThroughDataObjects) {
  auto bytes = boost::make_shared<std::vector<unsigned char>>();
  // Sink and source wrap the same vector, so what the write callback stores is what the read
  // callback later returns.
  const ZTDataLock<ZTDataStreamOut> sink(boost::make_shared<ZTContainerData<std::vector<unsigned char>>>(bytes));
  char text[] = "hello";
  EXPECT_EQ(CurlWriteCallback(text, 1, 5, const_cast<ZTDataLock<ZTDataStreamOut>*>(&sink)), 5u);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello");
  EXPECT_EQ(CurlDiscardCallback(text, 1, 5, nullptr), 5u);

  const ZTDataLock<ZTDataStreamIn> source(boost::make_shared<ZTContainerData<std::vector<unsigned char>>>(bytes));
  // Larger than the five bytes available, so the read must report 5 and not 8; the zeroed rest
  // ends the string for the comparison.
  char read[8] = {};
  EXPECT_EQ(CurlReadCallback(read, 1, sizeof read, const_cast<ZTDataLock<ZTDataStreamIn>*>(&source)), 5u);
  EXPECT_STREQ(read, "hello");

  CurlProgressFunction progress;
  EXPECT_EQ(CurlProgressCallback(&progress, 1, 2, 3, 4), CURL_PROGRESSFUNC_CONTINUE) << "no function";
  // Aborts when the second argument is 2, which tells whether the callback passes its four counts
  // on in order.
  progress = [](int64_t, int64_t downloaded, int64_t, int64_t) { return downloaded == 2 ? 1 : 0; };
  EXPECT_EQ(CurlProgressCallback(&progress, 1, 2, 3, 4), 1) << "the function aborts";
  EXPECT_EQ(CurlProgressCallback(&progress, 1, 0, 3, 4), CURL_PROGRESSFUNC_CONTINUE);
}

TEST(CurlW, PerformWithoutAnEngineFailsAtOnce) {
  // Removes whatever engine may be installed. The address below is then never contacted, because
  // Perform returns before it uses the handle.
  CurlMultiW::SetInstance(nullptr);
  CurlW curl("ftp://127.0.0.1:1", "");
  EXPECT_EQ(CurlMultiW::Perform(curl), CURLE_ABORTED_BY_CALLBACK);
}

TEST(CurlW, TheEngineRunsTransfersOneHandleAtATime) {
  CannedFTPServer server;
  ScopedCurlEngine engine;
  CurlW first("ftp://127.0.0.1:" + std::to_string(server.Port()), "");
  CurlW second("ftp://127.0.0.1:" + std::to_string(server.Port()), "");
  EXPECT_EQ(CurlMultiW::Perform(first), CURLE_OK);
  EXPECT_EQ(CurlMultiW::Perform(second), CURLE_OK);
  EXPECT_EQ(CurlMultiW::Perform(first), CURLE_OK) << "a handle may run again once it has finished";
  EXPECT_EQ(engine.Engine().AddTransfer(nullptr, {}, {}, {}, {}, {}).get(), CURLE_FAILED_INIT);
  // Three transfers, one login: the transfer thread ends whenever no transfer is left, but the
  // multi handle and its open connections stay with the engine, and both easy handles draw on
  // them.
  EXPECT_EQ(server.Commands({"USER"}).size(), 1u) << "the engine keeps the connection for the next transfer";
}

TEST(CurlW, AnEngineThatGoesAbortsItsTransfers) {
  // A server that never answers: libcurl waits for its greeting.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the system picks a free one, which getsockname reads back. The
  // listening socket is enough for a client to connect, though nothing calls accept.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 1), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Not installed with SetInstance, so this pointer is the sole owner and the reset below really
  // destroys the engine.
  auto engine = boost::make_shared<CurlMultiW>();
  CurlW curl("ftp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "");
  std::future<CURLcode> running = engine->AddTransfer(curl.SharedHandle(), {}, {}, {}, {}, {});
  // The silent server keeps the first transfer running, so the handle is certain to be registered
  // still.
  EXPECT_EQ(engine->AddTransfer(curl.SharedHandle(), {}, {}, {}, {}, {}).get(), CURLE_FAILED_INIT)
      << "a handle runs once at a time";
  // Returns after the transfer thread has been joined, by which time the future holds its result.
  engine.reset();
  EXPECT_EQ(running.get(), CURLE_ABORTED_BY_CALLBACK);
  close(silent);
}

// An FTP session that asks for TLS on the control connection of a server whose certificate is
// self-signed: answers libcurl's result.
CURLcode TryTLS(const SelfSignedCertificate& certificate, const std::string& trustedFile) {
  SSL_CTX* context = certificate.NewServerContext();
  CannedFTPServer::Options options;
  options.tls = context;
  CURLcode result;
  {
    // The inner block destroys the handle, the engine and the server, in that order, before the
    // context they worked with is released.
    CannedFTPServer server(options);
    ScopedCurlEngine engine;
    CurlW curl("ftp://127.0.0.1:" + std::to_string(server.Port()), "");
    // Demands TLS, so libcurl fails the transfer instead of going on in plain text. The cast
    // supplies the long that the option is read as. Both options are set after construction, since
    // Setup would reset them.
    curl_easy_setopt(curl.Handle(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!trustedFile.empty()) curl_easy_setopt(curl.Handle(), CURLOPT_CAINFO, trustedFile.c_str());
    result = CurlMultiW::Perform(curl);
  }
  SSL_CTX_free(context);
  return result;
}

TEST(CurlW, TransfersVerifyTheTLSPeerAndItsHostName) {
  TempFolder folder;
  const SelfSignedCertificate forThisHost("IP:127.0.0.1");
  const SelfSignedCertificate forAnotherHost("DNS:another.test");
  forThisHost.WritePEM(folder.File("this.pem"));
  forAnotherHost.WritePEM(folder.File("another.pem"));
  // The three cases separate the two checks: the first fails for want of a trusted issuer, the
  // second passes both, and the third is trusted and can fail by its name alone.
  EXPECT_EQ(TryTLS(forThisHost, ""), CURLE_PEER_FAILED_VERIFICATION) << "no authority vouches for the certificate";
  EXPECT_EQ(TryTLS(forThisHost, folder.File("this.pem")), CURLE_OK) << "trusted, it is accepted";
  EXPECT_EQ(TryTLS(forAnotherHost, folder.File("another.pem")), CURLE_PEER_FAILED_VERIFICATION)
      << "trusted but naming another host";
}

}  // namespace
