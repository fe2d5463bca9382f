// Test support: parsed messages from text and from the corpus of hand-written messages in
// engine/mime/testdata, with GMime set up as at start-up.
#pragma once

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon::testing {

// The message parsed from the text with the default parser options; empty when none results.
inline GObjectHandle<GMimeMessage> ParseMessage(const std::string& text) {
  GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
  return AdoptGObject(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
}

// The bytes of a corpus file, exactly as stored.
inline std::string ReadTestFile(const std::string& name) {
  std::ifstream file(std::string(MIME_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing test file " << name;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

inline GObjectHandle<GMimeMessage> LoadTestMessage(const std::string& name) {
  GObjectHandle<GMimeMessage> message = ParseMessage(ReadTestFile(name));
  EXPECT_TRUE(message) << name << " does not parse";
  return message;
}

// A message holding a message, and so on, `depth` messages in all, "Subject: Level 1" to
// "Subject: Level <depth>"; the last one holds "The bottom.".
inline std::string NestedMessages(int depth) {
  std::string text;
  for (int level = 1; level < depth; ++level) {
    text += "Subject: Level " + std::to_string(level) + "\nContent-Type: message/rfc822\n\n";
  }
  return text + "Subject: Level " + std::to_string(depth) + "\nContent-Type: text/plain\n\nThe bottom.\n";
}

}  // namespace ZentrelMIMEEngineCommon::testing
