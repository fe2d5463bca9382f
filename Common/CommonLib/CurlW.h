// One libcurl easy handle with the engine's standard set-up, and the callbacks the engine installs
// on easy handles.
//
// Every request verifies the TLS peer's certificate and host name (libcurl's defaults, set
// explicitly). Protocol traffic is written to the diagnostic channel only at the tracing level,
// and then with every credential line masked.
#pragma once

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>

// A transfer's progress: (download total, downloaded, upload total, uploaded) in bytes; returning
// 1 aborts the transfer.
using CurlProgressFunction = std::function<int(int64_t, int64_t, int64_t, int64_t)>;

class CurlW {
 public:
  CurlW(const std::string& url, const std::string& method);
  CurlW(const CurlW&) = delete;
  CurlW& operator=(const CurlW&) = delete;

  // Prepares the handle for a new request: made on first use, reset (keeping its connections)
  // afterwards. Method "" or "GET" fetches, "POST" posts (an empty body unless a source is given),
  // "PUT" uploads, any other text is sent as the request's method. A transfer moving fewer than 10
  // bytes a second for 30 seconds is aborted. Empties the progress function.
  void Setup(const std::string& url, const std::string& method);

  // Empty only when libcurl could not make a handle.
  const boost::shared_ptr<CURL>& SharedHandle() const { return handle_; }
  CURL* Handle() const { return handle_.get(); }

  CurlProgressFunction& Progress() { return progress_; }

 private:
  boost::shared_ptr<CURL> handle_;
  CurlProgressFunction progress_;
};

// CURLOPT_DEBUGFUNCTION. Writes text lines with "* ", received headers with "< " and sent headers
// with "> " to the diagnostic stream; in sent headers each line holding "authorization",
// "authenticat", "login" or "pass " (any case) is cut at that word and ends in a mask instead
// ("Authorization: xxxxx", "AUTHENTICATE xxxxx", "LOGIN xxxxx", "PASS xxxxx"). Data is not written.
// Returns 0.
int CurlDebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* context);

// CURLOPT_WRITEFUNCTION and CURLOPT_HEADERFUNCTION over a ZTDataLock<ZTDataStreamOut>*.
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* sink);
// CURLOPT_WRITEFUNCTION that takes everything and keeps nothing.
size_t CurlDiscardCallback(char* data, size_t size, size_t count, void* context);
// CURLOPT_READFUNCTION over a ZTDataLock<ZTDataStreamIn>*.
size_t CurlReadCallback(char* data, size_t size, size_t count, void* source);
// CURLOPT_XFERINFOFUNCTION over a CurlProgressFunction* (which may be empty).
int CurlProgressCallback(void* function, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                         curl_off_t uploaded);
