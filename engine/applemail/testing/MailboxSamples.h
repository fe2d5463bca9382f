// Test support: the messages of one Apple Mail mailbox in every form the .emlx reader meets:
// complete and read, byte-count lines ended by CR LF and by a lone CR, parts left out and found in
// an ".emlxpart" file, in the "Attachments" folder and as an attached folder to be packed, a part
// that cannot be found, and a blank file. What an export of them must show is given with them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/applemail/testing/AppleMailFixtures.h"

namespace ZentrelMIMEEngineCommon::applemail::testing {

// What an output file must hold for one message.
struct ExpectedMessage {
  bool read = false;
  bool incomplete = false;                         // exported with the partial-download warning
  std::map<std::string, std::string> attachments;  // file name -> bytes ("" for a ZIP: see zipEntries)
  std::vector<std::string> zipEntries;             // the entries of the one ZIP attachment
  std::optional<std::string> body;                 // the plain-text body, line breaks at its end left out
};

inline std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A multipart message: a text part, then the parts given (each a header block and a body).
inline std::string MultipartMessage(const std::string& subject, const std::string& id,
                                    const std::vector<std::string>& parts) {
  std::string text = "From: Ann Example <ann@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject +
                     "\r\nDate: Tue, 13 Sep 2022 10:00:00 +0000\r\nMessage-ID: <" + id +
                     ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n"
                     "--sep\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nBody of " +
                     subject + "\r\n";
  for (const std::string& part : parts) text += "--sep\r\n" + part + "\r\n";
  return text + "--sep--\r\n";
}

inline std::string AttachmentHeaders(const std::string& type, const std::string& name, bool leftOut) {
  return std::string(leftOut ? "X-Apple-Content-Length: 1000\r\n" : "") + "Content-Type: " + type +
         "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
}

// Writes the sample messages into `messages` (a "Messages" folder; the "Attachments" folder is its
// sibling), numbered from `first`, with `prefix` before every subject; adds what an export must
// show to `expected` (by subject). Returns the number of the blank file, which an export of the
// folder layouts counts as failed.
inline int64_t WriteSampleMailbox(const fs::path& messages, int64_t first, const std::string& prefix,
                                  std::map<std::string, ExpectedMessage>& expected) {
  const fs::path attachments = messages.parent_path() / "Attachments";
  auto name = [&](int64_t n, bool partial) {
    return messages / (std::to_string(n) + (partial ? ".partial.emlx" : ".emlx"));
  };
  const std::string pdf = std::string("%PDF-1.4\n\0\x01\x02\xff binary", 20);

  std::string subject = prefix + " complete";
  WriteBytes(name(first, false),
             EmlxBytes(MultipartMessage(subject, prefix + "1@x",
                                        {AttachmentHeaders("application/pdf", "a.pdf", false) + Base64(pdf)}),
                       1));
  expected[subject] = {true, false, {{"a.pdf", pdf}}, {}, std::nullopt};

  subject = prefix + " crlf count";
  WriteBytes(name(first + 1, false), EmlxBytes(SimpleMessage(subject, prefix + "2@x"), 0, "\r\n"));
  expected[subject] = {};
  subject = prefix + " cr count";
  WriteBytes(name(first + 2, false), EmlxBytes(SimpleMessage(subject, prefix + "3@x"), 3, "\r"));
  expected[subject] = {true, false, {}, {}, std::nullopt};

  subject = prefix + " from emlxpart";
  const std::string notes = "Notes kept in a part file.\n";
  WriteBytes(name(first + 3, true), EmlxBytes(MultipartMessage(subject, prefix + "4@x",
                                                               {AttachmentHeaders("text/plain", "notes.txt", true)})));
  WriteBytes(messages / (std::to_string(first + 3) + ".2.emlxpart"), Base64(notes) + "\r\n");
  expected[subject] = {false, false, {{"notes.txt", notes}}, {}, std::nullopt};

  subject = prefix + " from attachments";
  const std::string data = std::string("\0\x10\x20 data \xfe", 10);
  WriteBytes(name(first + 4, true),
             EmlxBytes(MultipartMessage(subject, prefix + "5@x",
                                        {AttachmentHeaders("application/octet-stream", "data.bin", true)})));
  WriteBytes(attachments / std::to_string(first + 4) / "2/.DS_Store", "finder");
  WriteBytes(attachments / std::to_string(first + 4) / "2/data.bin", data);
  expected[subject] = {false, false, {{"data.bin", data}}, {}, std::nullopt};

  subject = prefix + " packed folder";
  WriteBytes(
      name(first + 5, true),
      EmlxBytes(MultipartMessage(subject, prefix + "6@x",
                                 {AttachmentHeaders("application/zip; x-mac-auto-archive=yes", "Photos.zip", true)})));
  WriteBytes(attachments / std::to_string(first + 5) / "2/Photos/one.jpg", "one");
  WriteBytes(attachments / std::to_string(first + 5) / "2/Photos/two.jpg", "two");
  expected[subject] = {false, false, {{"Photos.zip", ""}}, {"Photos/one.jpg", "Photos/two.jpg"}, std::nullopt};

  subject = prefix + " never downloaded";
  WriteBytes(name(first + 6, true),
             EmlxBytes(MultipartMessage(subject, prefix + "7@x", {AttachmentHeaders("image/png", "lost.png", true)})));
  expected[subject] = {false, true, {}, {}, std::nullopt};

  WriteBytes(name(first + 7, false), "0\n");
  // AppleDouble companions and hidden files are no messages.
  WriteBytes(messages / ("._" + std::to_string(first) + ".emlx"), "x");
  WriteBytes(messages / "Info.plist", "x");
  return first + 7;
}

}  // namespace ZentrelMIMEEngineCommon::applemail::testing
