// Fuzz target: a message's header block and addresses as the converter reads them. The input is
// parsed as a message (with the parse repairs) and its headers, dates and addresses mapped; its
// first line also goes through the encoded-word decoder and the address preparation on its own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/MailAddresses.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/ParseRepairs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    InitializeGMime();
    return true;
  }();
  (void)started;
  using namespace ZentrelMIMEEngineCommon;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string line = text.substr(0, text.find('\n'));
  DecodeEncodedWords(line);
  ParseAddressList(line);
  ParseHeaderDate(line);

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GObjectHandle<GMimeMessage> message = ParseMessageStream(stream);
  g_object_unref(stream);
  if (message) {
    DiagnosticCapture quiet;
    MapHeaders(message.get());
    MapAddresses(message.get());
  }
  return 0;
}
