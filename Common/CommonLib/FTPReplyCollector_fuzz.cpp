// Fuzz target: an FTP server's reply lines gathered by the reply collector, cut into lines at each
// line feed as libcurl hands them over.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/CommonLib/FTPSite.h"
#include "Common/CommonLib/ftp_reply_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string replies(reinterpret_cast<const char*>(data), size);
  FTPReplyCollector collector(ftp_reply::kFeatures);
  for (size_t begin = 0; begin < replies.size();) {
    size_t end = replies.find('\n', begin);
    end = end == std::string::npos ? replies.size() : end + 1;
    std::string line = replies.substr(begin, end - begin);
    if (FTPReplyCollector::Callback(line.data(), 1, line.size(), &collector) != line.size()) std::abort();
    begin = end;
  }
  if (collector.text.size() > replies.size()) std::abort();
  return 0;
}
