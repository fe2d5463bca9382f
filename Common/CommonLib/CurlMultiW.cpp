/*
 * Runs easy handles on one multi handle. AddTransfer, on the caller's thread, points the handle's
 * callbacks at a heap record, files it in transfers_ and pending_, and returns the future of its
 * promise. TransferThread then loops: under mutex_ it adds what is pending, lets libcurl move
 * bytes and settles finished records, and it waits for network activity with the mutex released.
 * Perform is the blocking form, run on the installed engine.
 */
#include "Common/CommonLib/CurlMultiW.h"

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ThreadRunLoop.h"

namespace {

std::mutex instanceMutex;
boost::shared_ptr<CurlMultiW> instance;

// Makes a future that already holds its result, so a caller refused by AddTransfer gets its answer
// from get() without waiting.
std::future<CURLcode> Ready(CURLcode code) {
  std::promise<CURLcode> promise;
  promise.set_value(code);
  return promise.get_future();
}

}  // namespace

CurlMultiW::CurlMultiW() : multi_(curl_multi_init()) {}

// The order matters: the flag is set under the mutex, the thread is woken to see it and joined,
// and only then is the multi handle it was using destroyed.
CurlMultiW::~CurlMultiW() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

boost::shared_ptr<CurlMultiW> CurlMultiW::GetInstance() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  return instance;
}

void CurlMultiW::SetInstance(boost::shared_ptr<CurlMultiW> engine) {
  // Declared before the guard, so destroyed after it: if this was the last reference, the old
  // engine's destructor, which waits for its thread, runs with instanceMutex already released.
  boost::shared_ptr<CurlMultiW> previous;
  std::lock_guard<std::mutex> guard(instanceMutex);
  previous.swap(instance);
  instance = std::move(engine);
}

CURLcode CurlMultiW::Perform(CurlW& curl, const ZTDataLock<ZTDataStreamOut>& sink,
                             const ZTDataLock<ZTDataStreamIn>& source, const CurlHeaderList& headers,
                             const ZTDataLock<ZTDataStreamOut>& headerSink) {
  // This copy keeps the engine alive until get() returns, even if SetInstance replaces it
  // meanwhile.
  const boost::shared_ptr<CurlMultiW> engine = GetInstance();
  if (!engine) return CURLE_ABORTED_BY_CALLBACK;
  return engine->AddTransfer(curl.SharedHandle(), curl.Progress(), sink, source, headers, headerSink).get();
}

std::future<CURLcode> CurlMultiW::AddTransfer(const boost::shared_ptr<CURL>& handle,
                                              const CurlProgressFunction& progress,
                                              const ZTDataLock<ZTDataStreamOut>& sink,
                                              const ZTDataLock<ZTDataStreamIn>& source, const CurlHeaderList& headers,
                                              const ZTDataLock<ZTDataStreamOut>& headerSink) {
  if (!handle || multi_ == nullptr) return Ready(CURLE_FAILED_INIT);
  CURL* h = handle.get();
  std::lock_guard<std::mutex> guard(mutex_);
  // A registered handle is refused before any option is set, since the transfer thread may be
  // using it.
  if (stopping_ || transfers_.count(h) != 0) return Ready(CURLE_FAILED_INIT);
  auto record = std::make_unique<CurlTransfer>();
  record->handle = handle;
  std::future<CURLcode> result = record->promise.get_future();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // The pair ("Accept", "text/plain") becomes the line "Accept: text/plain". On failure libcurl
    // returns null and leaves the old list intact, so list is replaced only by a good result.
    curl_slist* longer = curl_slist_append(list, (name + ": " + value).c_str());
    if (longer == nullptr) break;
    list = longer;
  }
  if (list != nullptr) {
    // libcurl keeps a pointer to the list rather than a copy, so the record owns it until the
    // transfer is over.
    record->headers = boost::shared_ptr<curl_slist>(list, curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  }
  if (progress) {
    record->progress = progress;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // The address stays valid when the record moves into the map: only the unique_ptr moves, not
    // the object it owns.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &record->progress);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CurlProgressCallback);
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  if (sink) {
    record->sink = sink;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &record->sink);
  } else {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlDiscardCallback);
  }
  if (source) {
    record->source = source;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, CurlReadCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, &record->source);
    // CurlW::Setup sets the size of a POST body to 0, so the real size has to replace it here. The
    // cast matters because a variadic argument is read as exactly curl_off_t.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.GetSize()));
  }
  if (headerSink) {
    record->headerSink = headerSink;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CurlWriteCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &record->headerSink);
  }

  // The multi handle is only ever touched on the transfer thread, which adds the handle.
  transfers_.emplace(h, std::move(record));
  pending_.push_back(h);
  if (transfers_.size() == 1) {
    // With no transfer left the previous thread has ended, or ends without touching anything.
    if (thread_.joinable()) thread_.join();
    // The new thread blocks on mutex_ until this method returns, so its first pass finds the
    // record complete.
    thread_ = std::thread([this] { TransferThread(); });
  } else {
    // Ends the running poll, so the new handle is added now and not after as much as a second.
    curl_multi_wakeup(multi_);
  }
  return result;
}

void CurlMultiW::AddPending() {
  for (CURL* handle : pending_) {
    const CURLMcode added = curl_multi_add_handle(multi_, handle);
    if (added == CURLM_OK) continue;
    ZT_DIAGNOSTIC(kDiagnosticInfo, "%s CurlMultiW::AddTransfer - Unable to add transfer to multi handle, %s.\n",
                  curl_multi_strerror(added));
    // The lookup cannot miss: AddTransfer files a handle in both containers under one lock, and
    // records are settled only after pending_ has been emptied.
    const auto transfer = transfers_.find(handle);
    transfer->second->promise.set_value(CURLE_FAILED_INIT);
    transfers_.erase(transfer);
  }
  pending_.clear();
}

void CurlMultiW::CollectCompleted() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto transfer = transfers_.find(message->easy_handle);
    if (transfer == transfers_.end()) continue;
    // Copied first, because the message does not outlive the removal of its handle.
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi_, message->easy_handle);
    // Set after the removal: the waiting caller may reset or reuse the handle as soon as it has
    // the result.
    transfer->second->promise.set_value(code);
    transfers_.erase(transfer);
  }
}

void CurlMultiW::TransferThread() {
  ZT_DIAGNOSTIC(kDiagnosticTrace, "%s CurlMultiW - Started transfer thread\n");
  SetThreadName("CurlMultiXfer");
  for (;;) {
    CURLMcode performed = CURLM_OK;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) {
        for (auto& [handle, transfer] : transfers_) {
          curl_multi_remove_handle(multi_, handle);
          // A promise destroyed without a value would make the caller's get() throw, so each is
          // settled before the records are cleared.
          transfer->promise.set_value(CURLE_ABORTED_BY_CALLBACK);
        }
        transfers_.clear();
        pending_.clear();
      } else {
        AddPending();
        int running = 0;
        performed = curl_multi_perform(multi_, &running);
        CollectCompleted();
      }
      // Decided under the mutex: a transfer registered later finds the map empty and starts a new
      // thread.
      if (transfers_.empty()) break;
    }
    // Waits without the mutex, so AddTransfer and the destructor can take it meanwhile. Socket
    // activity or a wakeup ends the wait before the 1000 ms are over.
    if (performed == CURLM_OK) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  ZT_DIAGNOSTIC(kDiagnosticTrace, "%s CurlMultiW - Stopped transfer thread\n");
}
