// Test and benchmark support: the generated mail corpus (engine/pst/testing/GeneratedMail.h) as
// an Apple Mail folder of the first layout, one ".emlx" file per message with its byte count and
// a trailer whose flags mark every other message read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/pst/testing/GeneratedMail.h"

namespace generated_mail {

// The ".emlx" file of generated message `i`: its byte count, the message, and the trailer.
inline std::string EmlxText(uint64_t i, size_t bodyBytes, size_t attachmentBytes) {
  const std::string text = MessageText(i, bodyBytes, attachmentBytes);
  return std::to_string(text.size()) + "\n" + text +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\">\n<dict>\n\t<key>flags</key>\n\t<integer>" +
         std::to_string(i % 2) + "</integer>\n</dict>\n</plist>\n";
}

// Writes messages first .. first + count - 1 as <root>/Mailboxes/<mailbox>.mbox/Messages/<i + 1>.emlx.
inline void WriteAppleMailFolder(const std::filesystem::path& root, const std::string& mailbox, uint64_t first,
                                 uint64_t count, size_t bodyBytes, size_t attachmentBytes) {
  const std::filesystem::path messages = root / "Mailboxes" / (mailbox + ".mbox") / "Messages";
  std::filesystem::create_directories(messages);
  for (uint64_t i = first; i < first + count; ++i) {
    std::ofstream(messages / (std::to_string(i + 1) + ".emlx"), std::ios::binary)
        << EmlxText(i, bodyBytes, attachmentBytes);
  }
}

}  // namespace generated_mail
