// Test and benchmark support: a generated mail corpus. Message i has the subject "Message <i>",
// a plain-text body of about `bodyBytes` and, when i is a multiple of four, a binary attachment
// "file<i>.bin" of `attachmentBytes` bytes whose content depends on i. The same corpus is written
// as mbox files or as a folder tree of .eml files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/Utilities.h"

namespace generated_mail {

inline bool HasAttachment(uint64_t index) { return index % 4 == 0; }

// The attachment bytes of message `index`, produced in pieces of any size: a writer or a check of a
// large attachment never holds it whole.
class AttachmentByteSource {
 public:
  explicit AttachmentByteSource(uint64_t index) : state_(static_cast<uint32_t>(index) * 2654435761u + 1) {}
  void Fill(unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      state_ = state_ * 1103515245u + 12345u;
      bytes[i] = static_cast<unsigned char>(state_ >> 16);
    }
  }

 private:
  uint32_t state_;
};

inline std::vector<unsigned char> AttachmentBytes(uint64_t index, size_t size) {
  std::vector<unsigned char> bytes(size);
  AttachmentByteSource(index).Fill(bytes.data(), bytes.size());
  return bytes;
}

inline std::string Subject(uint64_t index) { return "Message " + std::to_string(index); }

// Writes the message's MIME text with LF line ends, without an mbox envelope line; the attachment
// is encoded piece by piece, so a message of any size is written in little memory.
inline void WriteMessageText(std::ostream& out, uint64_t index, size_t bodyBytes, uint64_t attachmentBytes) {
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
    return;
  }
  out << "Content-Type: multipart/mixed; boundary=\"b" << index << "\"\n\n"
      << "--b" << index << "\nContent-Type: text/plain; charset=utf-8\n\n"
      << body << "--b" << index << "\nContent-Type: application/octet-stream\n"
      << "Content-Disposition: attachment; filename=\"file" << index << ".bin\"\n"
      << "Content-Transfer-Encoding: base64\n\n";
  // Whole Base64 lines (57 bytes each) per piece, so that the pieces join into the same lines.
  constexpr size_t kPieceBytes = 57 * 1024;
  AttachmentByteSource source(index);
  std::vector<unsigned char> piece(kPieceBytes);
  for (uint64_t done = 0; done < attachmentBytes; done += piece.size()) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kPieceBytes, attachmentBytes - done)));
    source.Fill(piece.data(), piece.size());
    if (done != 0) out << "\n";
    Base64EncodeLines(piece.data(), static_cast<int64_t>(piece.size()), out, "\n");
  }
  out << "\n--b" << index << "--\n";
}

// The message's MIME text as WriteMessageText writes it.
inline std::string MessageText(uint64_t index, size_t bodyBytes, size_t attachmentBytes) {
  std::ostringstream out;
  WriteMessageText(out, index, bodyBytes, attachmentBytes);
  return out.str();
}

// Writes messages first .. first + count - 1 as one mbox file.
inline void WriteMbox(const std::filesystem::path& path, uint64_t first, uint64_t count, size_t bodyBytes,
                      size_t attachmentBytes) {
  std::ofstream out(path, std::ios::binary);
  for (uint64_t i = first; i < first + count; ++i) {
    out << "From sender@example.com Mon Sep 12 15:04:05 2022\n";
    WriteMessageText(out, i, bodyBytes, attachmentBytes);
    out << "\n";
  }
}

// Writes messages first .. first + count - 1 as .eml files into `folder`, made when missing.
inline void WriteEmlFolder(const std::filesystem::path& folder, uint64_t first, uint64_t count, size_t bodyBytes,
                           size_t attachmentBytes) {
  std::filesystem::create_directories(folder);
  for (uint64_t i = first; i < first + count; ++i) {
    std::ofstream out(folder / ("message" + std::to_string(i) + ".eml"), std::ios::binary);
    WriteMessageText(out, i, bodyBytes, attachmentBytes);
  }
}

}  // namespace generated_mail
