// A transfer engine: easy handles run on one libcurl multi handle from a single transfer thread
// ("CurlMultiXfer"), each caller receiving its result through a future. The thread exists only
// while transfers are registered: the first one starts it and it ends when the last completes.
//
// The engine that CurlMultiW::Perform uses is one process-wide instance installed with
// SetInstance; without one, Perform fails at once.
//
// Locking: one mutex guards the records; the multi handle is used by the transfer thread alone
// (libcurl allows no other sharing), which adds each registered transfer to it. Transfers, and so every callback
// (sinks, sources, progress functions), run on the transfer thread with that mutex held: a
// callback must not start another transfer. Sinks and sources stay locked (ZTDataLock) by the
// transfer until it completes.
#pragma once

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CommonLib/CurlW.h"
#include "Common/CommonLib/ZTData.h"

using CurlHeaderList = std::vector<std::pair<std::string, std::string>>;

// One running transfer.
struct CurlTransfer {
  boost::shared_ptr<CURL> handle;
  boost::shared_ptr<curl_slist> headers;
  ZTDataLock<ZTDataStreamIn> source;
  ZTDataLock<ZTDataStreamOut> headerSink;
  ZTDataLock<ZTDataStreamOut> sink;
  CurlProgressFunction progress;
  std::promise<CURLcode> promise;
};

class CurlMultiW {
 public:
  CurlMultiW();
  // Aborts the transfers still running (their callers receive CURLE_ABORTED_BY_CALLBACK) and
  // waits for the transfer thread.
  ~CurlMultiW();
  CurlMultiW(const CurlMultiW&) = delete;
  CurlMultiW& operator=(const CurlMultiW&) = delete;

  // The process-wide engine; empty until one is installed.
  static boost::shared_ptr<CurlMultiW> GetInstance();
  static void SetInstance(boost::shared_ptr<CurlMultiW> instance);

  // Runs `curl`'s request on the process-wide engine and waits for its result. Without an engine
  // returns CURLE_ABORTED_BY_CALLBACK and touches nothing. Any sink, source or header list may be
  // empty: without a sink the body is not requested; with a source the request posts its bytes.
  static CURLcode Perform(CurlW& curl, const ZTDataLock<ZTDataStreamOut>& sink = {},
                          const ZTDataLock<ZTDataStreamIn>& source = {}, const CurlHeaderList& headers = {},
                          const ZTDataLock<ZTDataStreamOut>& headerSink = {});

  // Registers a transfer and answers the future of its result: CURLE_FAILED_INIT at once when the
  // handle is empty, already registered or cannot be added, libcurl's result otherwise.
  std::future<CURLcode> AddTransfer(const boost::shared_ptr<CURL>& handle, const CurlProgressFunction& progress,
                                    const ZTDataLock<ZTDataStreamOut>& sink, const ZTDataLock<ZTDataStreamIn>& source,
                                    const CurlHeaderList& headers, const ZTDataLock<ZTDataStreamOut>& headerSink);

 private:
  void TransferThread();
  // REQUIRES: mutex_ held. Adds the transfers registered since the last pass to the multi handle;
  // one that cannot be added gets CURLE_FAILED_INIT.
  void AddPending();
  // REQUIRES: mutex_ held. Hands each completed transfer its result and drops its record.
  void CollectCompleted();

  std::mutex mutex_;
  std::thread thread_;
  std::map<CURL*, std::unique_ptr<CurlTransfer>> transfers_;
  std::vector<CURL*> pending_;  // registered, not yet added to the multi handle
  CURLM* multi_;
  bool stopping_ = false;
};
