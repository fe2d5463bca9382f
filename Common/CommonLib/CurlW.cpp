/*
 * Prepares an easy handle for one request at a time and supplies the callbacks that libcurl calls
 * while the request runs. Setup gives the handle its common options; CurlMultiW::AddTransfer later
 * adds the sink, source and progress function, whose addresses come back to the callbacks as their
 * untyped pointer. Debug output goes to the diagnostic stream, with sent headers passing through a
 * masking step first.
 */
#include "Common/CommonLib/CurlW.h"

#include <cctype>
#include <cstring>
#include <regex>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ZTData.h"

namespace {

void WriteDiagnostic(const char* data, size_t size) {
  if (size != 0) fwrite(data, 1, size, DiagnosticLogFile);
}

// The mask that replaces a credential line, chosen by the fifth letter of the word that matched.
const char* MaskFor(char fifth) {
  // The fifth letter tells the four key words apart: "pass " has a space, "authenticat" an e,
  // "login" an n and "authorization" an o, which takes the default. The cast is needed because
  // tolower is undefined for negative values.
  switch (std::tolower(static_cast<unsigned char>(fifth))) {
    case ' ':
      return "PASS xxxxx";
    case 'e':
      return "AUTHENTICATE xxxxx";
    case 'n':
      return "LOGIN xxxxx";
    default:
      return "Authorization: xxxxx";
  }
}

// Sent headers with every credential line masked from its key word to its end (a CR before the
// line feed belongs to the line).
void WriteMaskedHeaders(const char* data, size_t size) {
  static const std::regex credential("(?:authorization|authenticat|login|pass )[^\n]*",
                                     std::regex::ECMAScript | std::regex::icase);
  WriteDiagnostic("> ", 2);
  const char* rest = data;
  const char* end = data + size;
  // Copies the text between matches and puts a mask in place of each. For "a user login
  // now\r\nNOOP\r\n" the match starts at 7: "a user " is written, then "LOGIN xxxxx", and rest
  // moves to the line feed, which the pattern leaves out.
  for (std::cregex_iterator match(data, end, credential), last; match != last; ++match) {
    const char* begin = data + match->position();
    WriteDiagnostic(rest, static_cast<size_t>(begin - rest));
    // Index 4 is within the match, since the shortest key words have five characters.
    const char* mask = MaskFor(begin[4]);
    WriteDiagnostic(mask, std::strlen(mask));
    rest = begin + match->length();
  }
  WriteDiagnostic(rest, static_cast<size_t>(end - rest));
}

}  // namespace

CurlW::CurlW(const std::string& url, const std::string& method) { Setup(url, method); }

void CurlW::Setup(const std::string& url, const std::string& method) {
  if (!handle_) {
    CURL* handle = curl_easy_init();
    // handle_ stays empty, which AddTransfer answers with CURLE_FAILED_INIT.
    if (handle == nullptr) return;
    handle_ = boost::shared_ptr<CURL>(handle, curl_easy_cleanup);
  } else {
    // Puts the options back to their defaults, including pointers into the record of a transfer
    // that has ended.
    curl_easy_reset(handle_.get());
  }
  CURL* h = handle_.get();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Without a size libcurl would ask the read callback for a body, by default from standard
    // input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  } else if (!method.empty() && method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, CurlDebugCallback);
  // Read once per Setup, so a changed level takes effect with the next request.
  curl_easy_setopt(h, CURLOPT_VERBOSE, DiagnosticLogLevel <= kDiagnosticTrace ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 10L);
  progress_ = nullptr;
}

int CurlDebugCallback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  switch (type) {
    case CURLINFO_TEXT:
      WriteDiagnostic("* ", 2);
      WriteDiagnostic(data, size);
      break;
    case CURLINFO_HEADER_IN:
      WriteDiagnostic("< ", 2);
      WriteDiagnostic(data, size);
      break;
    case CURLINFO_HEADER_OUT:
      WriteMaskedHeaders(data, size);
      break;
    // Bodies and raw TLS data end here and are not logged.
    default:
      return 0;
  }
  fflush(DiagnosticLogFile);
  return 0;
}

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* sink) {
  // A count other than size * count makes libcurl end the transfer with a write error.
  return static_cast<const ZTDataLock<ZTDataStreamOut>*>(sink)->Write(data, size * count);
}

size_t CurlDiscardCallback(char*, size_t size, size_t count, void*) { return size * count; }

size_t CurlReadCallback(char* data, size_t size, size_t count, void* source) {
  // A return of 0 tells libcurl that the body has ended.
  return static_cast<const ZTDataLock<ZTDataStreamIn>*>(source)->Read(data, size * count);
}

int CurlProgressCallback(void* function, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                         curl_off_t uploaded) {
  const auto* progress = static_cast<const CurlProgressFunction*>(function);
  if (progress == nullptr || !*progress) return CURL_PROGRESSFUNC_CONTINUE;
  // Just 1 aborts. A function returning 2 lets the transfer go on, although libcurl itself would
  // take 2 as an abort.
  return (*progress)(downloadTotal, downloaded, uploadTotal, uploaded) == 1 ? 1 : CURL_PROGRESSFUNC_CONTINUE;
}
