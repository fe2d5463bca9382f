// What the writers of the MIME converter share: the PST properties they read (presence is always
// tested by property id, whatever the stored type), and the header texts they make of them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/mime/MessagePropertyTags.h"
#include "pst/ltp/property_bag.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {

inline constexpr uint32_t kTagRtfCompressed = 0x10090102;       // PidTagRtfCompressed
inline constexpr uint32_t kTagAttachmentFlags = 0x7FFD0003;     // PidTagAttachmentFlags
inline constexpr uint32_t kAttachmentFlagRenderedInBody = 0x2;  // attRenderedInBody: left out
inline constexpr uint32_t kTagAttachmentHidden = 0x7FFE000B;    // PidTagAttachmentHidden
inline constexpr uint32_t kTagAttachFilename = pstcore::tag_attach_filename;
inline constexpr uint32_t kTagAttachLongFilename = pstcore::tag_attach_long_filename;
inline constexpr uint32_t kTagAttachMimeTag = pstcore::tag_attach_mime_tag;
inline constexpr uint32_t kTagAttachContentId = pstcore::tag_attach_content_id;
inline constexpr uint32_t kTagAttachContentLocation = pstcore::tag_attach_content_location;
inline constexpr uint32_t kTagAttachMethod = pstcore::tag_attach_method;
inline constexpr uint32_t kTagAttachDataBinary = pstcore::tag_attach_data_binary;
// A further address of a recipient, used when it looks like an e-mail address.
inline constexpr uint32_t kTagFurtherAddress = 0x403E001F;

// Whether the attachment is left out of the message's text (PidTagAttachmentFlags 0x2).
inline bool IsLeftOut(const pstcore::const_property_object& attachment) {
  return attachment.prop_exists(kTagAttachmentFlags) &&
         (attachment.get_value_4(kTagAttachmentFlags) & kAttachmentFlagRenderedInBody) != 0;
}

// The property's text, or an empty text when the object lacks it.
inline std::wstring ReadText(const pstcore::const_property_object& object, uint32_t tag) {
  if (!object.prop_exists(tag)) return std::wstring();
  return pstcore::const_property_object::read_prop_wstring(object, tag);
}

// Header text: the text as it is when it is ASCII without a line break, else one RFC 2047 encoded
// word (see EncodeRFC2047Quoted).
std::string HeaderText(const std::wstring& text);

// One parameter of a header field: `name` "=" `separator` and the value between double quotes
// (with quotes and backslashes escaped) when the value is ASCII without a line break; otherwise
// the RFC 2231 form `name` "*=utf-8''" and the percent-encoded UTF-8 bytes. Empty for an empty
// value.
std::string MIMEParameter(const char* name, const std::wstring& value, const char* separator);

}  // namespace ZentrelMIMEEngineCommon
