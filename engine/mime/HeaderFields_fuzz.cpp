// Fuzz target: the header and address helpers. The input is one header value given to each of
// them (encoded words, unfolding, address lists and their clean-up, dates, semicolon pieces,
// names with addresses in them), then a header block of a message whose header and address
// mapping is made; its lines are the input's lines, taken as they are.

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/EncodedWords.h"
#include "engine/mime/HeaderMapping.h"
#include "engine/mime/HeaderText.h"
#include "engine/mime/MailAddresses.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/RawMessageText.h"

using namespace ZentrelMIMEEngineCommon;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitializeGMime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  DecodeEncodedWords(value);
  MayHoldEncodedWords(value);
  UnfoldHeaderText(value);
  PrepareAddressText(value);
  DecodeHeaderText(value.c_str());
  TextBeforeSemicolon(value);
  TextAfterLastSemicolon(value);
  UndeclaredTextToUTF8(value);
  ParseHeaderDate(value);
  ParseReceivedDate(value);
  std::vector<AddressPair> pairs = ParseAddressList(value);
  for (AddressPair& pair : pairs) {
    MakeSMTPAddress(pair);
    NormalizeAddressPair(pair);
  }
  MakeReplyRecipients(pairs);
  std::wstring name = ZentrelStringUtilities::UTF8ToWString(UndeclaredTextToUTF8(value));
  std::vector<std::wstring> found;
  ExtractEmailAddresses(name, found);
  std::wstring address;
  NormalizeNameAndAddress(name, address, true);

  // The same text as a message's header block.
  const auto bytes = boost::make_shared<std::vector<unsigned char>>(value.begin(), value.end());
  const std::string body = "\n\nbody\n";
  bytes->insert(bytes->end(), body.begin(), body.end());
  const GObjectHandle<GMimeMessage> message = ParseMessageData(boost::make_shared<ZTVectorData>(bytes));
  if (message) {
    MapHeaders(message.get());
    MapAddresses(message.get());
    MessageSubject(message.get());
    GetMessageDate(message.get());
    GetMessageReceivedDate(message.get());
    HeaderBlockText(message.get());
  }
  return 0;
}
