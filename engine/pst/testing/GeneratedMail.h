// Test and benchmark support: a generated mail corpus. Message i has the subject "Message <i>",
// a plain-text body of about `bodyBytes` and, when i is a multiple of four, a binary attachment
// "file<i>.bin" of `attachmentBytes` bytes whose content depends on i. The same corpus is written
// as mbox files or as a folder tree of .eml files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/Utilities.h"

namespace generated_mail {

inline bool HasAttachment(uint64_t index) { return index % 4 == 0; }

inline std::vector<unsigned char> AttachmentBytes(uint64_t index, size_t size) {
  std::vector<unsigned char> bytes(size);
  uint32_t state = static_cast<uint32_t>(index) * 2654435761u + 1;
  for (unsigned char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

inline std::string Subject(uint64_t index) { return "Message " + std::to_string(index); }

// The message's MIME text with LF line ends, without an mbox envelope line.
inline std::string MessageText(uint64_t index, size_t bodyBytes, size_t attachmentBytes) {
  std::ostringstream out;
  out << "From: Sender " << index % 97 << " <sender" << index % 97 << "@example.com>\n"
      << "To: Reader <reader@example.org>\n"
      << "Subject: " << Subject(index) << "\n"
      << "Date: Mon, 12 Sep 2022 15:04:05 +0200\n"
      << "Message-ID: <" << index << "@generated.example.com>\n"
      << "MIME-Version: 1.0\n";
  std::string body;
  while (body.size() < bodyBytes) body += "Line of the body of message " + std::to_string(index) + ", some words.\n";
  if (!HasAttachment(index) || attachmentBytes == 0) {
    out << "Content-Type: text/plain; charset=utf-8\n\n" << body;
    return out.str();
  }
  out << "Content-Type: multipart/mixed; boundary=\"b" << index << "\"\n\n"
      << "--b" << index << "\nContent-Type: text/plain; charset=utf-8\n\n"
      << body << "--b" << index << "\nContent-Type: application/octet-stream\n"
      << "Content-Disposition: attachment; filename=\"file" << index << ".bin\"\n"
      << "Content-Transfer-Encoding: base64\n\n";
  const std::vector<unsigned char> bytes = AttachmentBytes(index, attachmentBytes);
  Base64EncodeLines(bytes.data(), static_cast<int64_t>(bytes.size()), out, "\n");
  out << "\n--b" << index << "--\n";
  return out.str();
}

// Writes messages first .. first + count - 1 as one mbox file.
inline void WriteMbox(const std::filesystem::path& path, uint64_t first, uint64_t count, size_t bodyBytes,
                      size_t attachmentBytes) {
  std::ofstream out(path, std::ios::binary);
  for (uint64_t i = first; i < first + count; ++i) {
    out << "From sender@example.com Mon Sep 12 15:04:05 2022\n" << MessageText(i, bodyBytes, attachmentBytes) << "\n";
  }
}

// Writes messages first .. first + count - 1 as .eml files into `folder`, made when missing.
inline void WriteEmlFolder(const std::filesystem::path& folder, uint64_t first, uint64_t count, size_t bodyBytes,
                           size_t attachmentBytes) {
  std::filesystem::create_directories(folder);
  for (uint64_t i = first; i < first + count; ++i) {
    std::ofstream(folder / ("message" + std::to_string(i) + ".eml"), std::ios::binary)
        << MessageText(i, bodyBytes, attachmentBytes);
  }
}

}  // namespace generated_mail
