// Writing attachments of a message: files attached by value, and attached messages. Each
// attachment is a subnode of the message node (node type 5) with a property context and a row in
// the message's attachment table; the attachment table is saved when the message is committed.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pst/messaging/message.h"
#include "pst/ndb/data_tree_writer.h"

namespace pstcore {

inline constexpr prop_tag tag_attach_filename = 0x3704001F;           // PidTagAttachFilename
inline constexpr prop_tag tag_attach_content_id = 0x3712001F;         // PidTagAttachContentId
inline constexpr prop_tag tag_attach_content_location = 0x3713001F;   // PidTagAttachContentLocation
inline constexpr prop_tag tag_attach_long_filename = 0x3707001F;      // PidTagAttachLongFilename
inline constexpr prop_tag tag_display_name = 0x3001001F;              // PidTagDisplayName
inline constexpr prop_tag tag_attach_mime_tag = 0x370E001F;           // PidTagAttachMimeTag
inline constexpr prop_tag tag_attach_extension = 0x3703001F;          // PidTagAttachExtension
inline constexpr prop_tag tag_attachment_contact_photo = 0x7FFF000B;  // PidTagAttachmentContactPhoto
inline constexpr prop_tag tag_attachment_hidden = 0x7FFE000B;         // PidTagAttachmentHidden
inline constexpr prop_tag tag_attach_flags = 0x37140003;              // PidTagAttachFlags
// PidTagAttachFlags: the attachment is shown in the body (an image an HTML body refers to).
inline constexpr uint32_t att_rendered_in_body = 0x00000004;

// Gives the message an attachment table when it has none: subnode 0x671 as a copy of the store's
// template node 0x671, opened and kept by the message. Throws key_not_found<unsigned int> when
// the store has no template.
void GetOrCreateAttachmentTable(message& m);

// Writes one attachment by value: the names and tags that are not empty (the file name always
// reaches the row), the contact-photo flag when set, the method (1), the rendering position, a
// size estimate and the data (held by an empty subnode when empty); then marks the message as
// having attachments (PidTagHasAttachments, MSGFLAG_HASATTACH). One `rendered_in_body` (an image
// the HTML body shows) is hidden (PidTagAttachmentHidden) and flagged attRenderedInBody
// (PidTagAttachFlags), with no rendering position, so that readers show it in the body only. Throws
// key_not_found<unsigned short> when the message has no PidTagMessageFlags, after the attachment is written.
// `more_texts` are written into the attachment as well, each when not empty (not into its row).
using attachment_texts = std::vector<std::pair<prop_tag, std::wstring>>;
void WritePSTAttachment(message& m, const std::wstring& file_name, const std::wstring& content_location,
                        const std::wstring& content_id, const std::wstring& long_file_name,
                        const std::wstring& display_name, const std::wstring& mime_tag,
                        const std::vector<uint8_t>& data, const std::wstring& extension, bool contact_photo,
                        bool rendered_in_body = false, const attachment_texts& more_texts = {});

// The same with the data in `data`, its blocks written already as the data came (a large
// attachment never stands whole in memory); `data` starts again empty.
void WritePSTAttachment(message& m, const std::wstring& file_name, const std::wstring& content_location,
                        const std::wstring& content_id, const std::wstring& long_file_name,
                        const std::wstring& display_name, const std::wstring& mime_tag, data_tree_writer& data,
                        const std::wstring& extension, bool contact_photo, bool rendered_in_body = false,
                        const attachment_texts& more_texts = {});

// The names an attachment holding a message is listed by; each is written when not empty, as
// are `more_texts` (not into the attachment's row).
struct embedded_attachment_names {
  std::wstring file_name;  // PidTagAttachFilename and PidTagAttachLongFilename
  std::wstring display_name;
  std::wstring mime_tag;
  attachment_texts more_texts;
};

// Creates an attachment holding a new, empty message of class `message_class` (without a folder)
// and returns that message; the attachment and its row carry `names`. The caller fills it and
// commits it with WriteEmbeddedMessageObjects; committing `m` afterwards brings the attachment's
// data object and size up to date.
boost::shared_ptr<message> CreateEmbeddedMessageAttachment(message& m, const std::wstring& message_class,
                                                           const embedded_attachment_names& names = {});

}  // namespace pstcore
