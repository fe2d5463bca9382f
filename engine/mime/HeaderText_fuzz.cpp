// Fuzz target: a message's header block and addresses as the converter reads them. The input is
// parsed as a message (with the parse repairs) and its headers, dates and addresses mapped; its
// first line also goes through every header and address helper on its own (encoded words,
// unfolding, address preparation and parsing with the clean-up of each address, dates, the pieces
// around semicolons, and the address scanner of display names).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MailAddresses.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/MimePartContent.h"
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
  MayHoldEncodedWords(line);
  UnfoldHeaderText(line);
  PrepareAddressText(line);
  DecodeHeaderText(line.c_str());
  TextBeforeSemicolon(line);
  TextAfterLastSemicolon(line);
  ParseHeaderDate(line);
  ParseReceivedDate(line);
  std::vector<AddressPair> pairs = ParseAddressList(line);
  for (AddressPair& pair : pairs) {
    MakeSMTPAddress(pair);
    NormalizeAddressPair(pair);
  }
  MakeReplyRecipients(pairs);
  std::wstring name = ZentrelStringUtilities::UTF8ToWString(UndeclaredTextToUTF8(line));
  std::vector<std::wstring> found;
  ExtractEmailAddresses(name, found);
  std::wstring address;
  NormalizeNameAndAddress(name, address, true);

  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GObjectHandle<GMimeMessage> message = ParseMessageStream(stream);
  g_object_unref(stream);
  if (message) {
    DiagnosticCapture quiet;
    MapHeaders(message.get());
    MapAddresses(message.get());
    MessageSubject(message.get());
    GetMessageDate(message.get());
    GetMessageReceivedDate(message.get());
    HeaderBlockText(message.get());
  }
  return 0;
}
