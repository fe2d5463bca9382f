/*
 * Checks that GMime can read, parse, copy, seek and write through a stream laid over the library's
 * data objects. Most tests wrap an object with Stream and then call GMime's own stream functions,
 * so what they check is the result GMime's callers see. Parse and CopyToEnd drive whole reads, one
 * through the message parser and the other through a plain copy, while the remaining tests look at
 * single calls: end of data, bounds, separate positions, failures and writes. Expected bytes come
 * from Digits or kMessage, so a wrong offset shows up as wrong text.
 */
#include "Common/CommonLib/GMimeStreamZTData.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/GMimeEncodeFilter.h"
#include "Common/CommonLib/ZStdDecompressionFilter.h"
#include "Common/CommonLib/ZTFileData.h"
#include "Common/CommonLib/ZTStringEncodingFilter.h"
#include "Common/CommonLib/ZTSubDataReadable.h"
#include "Common/CommonLib/testing/DataFilterReading.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace {

// A GMime object released by g_object_unref when the holder goes. (A named deleter: clang 14
// gives a lambda in an alias template a new type at every use.)
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over the reference that the new stream is returned with. The stream holds its own share of
// the object, so callers may pass a temporary.
GPtr<GMimeStream> Stream(boost::shared_ptr<ZTLockable> object) {
  return GPtr<GMimeStream>(g_mime_stream_ztdata_new(object));
}

// The byte at offset i is the digit i % 10, so Digits(12) is "012345678901" and any run of bytes
// tells where it was read, up to a multiple of ten.
std::string Digits(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

// The subject is an encoded word and the body is base64, so the expected results come out only
// when GMime received the header and the content intact.
const char kMessage[] =
    "From: Ann <ann@example.com>\r\n"
    "To: Bob <bob@example.com>\r\n"
    "Subject: =?UTF-8?Q?caf=C3=A9?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "SGVsbG8sIEJvYiE=\r\n";

// Parses a message from the stream and returns its subject and decoded body.
std::pair<std::string, std::string> Parse(GMimeStream* stream) {
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  // An unparsable message gives two empty strings, which no test expects, so the comparison fails
  // instead of the code below using a null message.
  if (!message) return {};
  // The body and its content are borrowed from the message and must not go into a GPtr, which
  // would release them a second time.
  GMimeObject* body = g_mime_message_get_body(message.get());
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(body));
  GPtr<GMimeStream> decoded(g_mime_stream_mem_new());
  // Writing the wrapper out undoes the transfer encoding, so the sink receives decoded text and
  // not base64.
  g_mime_data_wrapper_write_to_stream(content, decoded.get());
  // The array belongs to the memory stream. The returned string copies it before `decoded` is
  // released at the end of the function.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  return {g_mime_message_get_subject(message.get()), std::string(reinterpret_cast<char*>(bytes->data), bytes->len)};
}

// Everything GMime copies from `stream` to the end, or nullopt when the copy fails.
std::optional<std::string> CopyToEnd(GMimeStream* stream) {
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  // Only a negative result is a failure; an empty source copies 0 bytes and gives an empty string.
  if (g_mime_stream_write_to_stream(stream, sink.get()) < 0) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return std::string(reinterpret_cast<char*>(bytes->data), bytes->len);
}

TEST(GMimeStreamZTData, EmptyObjectGivesNoStream) { EXPECT_EQ(g_mime_stream_ztdata_new(nullptr), nullptr); }

TEST(GMimeStreamZTData, ParsesAMessageFromAContainer) {
  const auto stream = Stream(StringData(kMessage));
  EXPECT_EQ(Parse(stream.get()), std::make_pair(std::string("caf\xC3\xA9"), std::string("Hello, Bob!")));
}

TEST(GMimeStreamZTData, ParsesAMessageFromAWindow) {
  const std::string before = "From junk that is not the message\r\n";
  const auto container = StringData(before + kMessage + "trailing bytes");
  // The window takes an offset and a length, whereas the substream below takes a start and an end
  // position, hence the sum there. Junk on both sides shows whether either one strays past its
  // limits.
  const auto window = boost::make_shared<ZTSubDataReadable>(container, before.size(), std::string(kMessage).size());
  const auto stream = Stream(window);
  EXPECT_EQ(Parse(stream.get()).second, "Hello, Bob!");
  // The same bytes as a substream of a stream over the whole container.
  const auto whole = Stream(container);
  GPtr<GMimeStream> sub(
      g_mime_stream_substream(whole.get(), before.size(), before.size() + std::string(kMessage).size()));
  EXPECT_EQ(Parse(sub.get()).first, "caf\xC3\xA9");
}

TEST(GMimeStreamZTData, CopiesFilteredStreamsToTheirEnd) {
  const std::string text = Digits(100000);
  // The buffer starts at the largest size the compressed text can need and is then cut to the size
  // actually written, so that no padding follows the frame.
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  // Each chain must give back the original digits: decompression with the size unknown and known,
  // an encoder undone by a second filter around it, and a conversion to code page 1252, which
  // leaves ASCII unchanged.
  const boost::shared_ptr<ZTDataStreamIn> filters[] = {
      boost::make_shared<ZStdDecompressionFilter>(StringData(frame), kUnknownDataSize),
      boost::make_shared<ZStdDecompressionFilter>(StringData(frame), text.size()),
      boost::make_shared<GMimeEncodeFilter>(boost::make_shared<GMimeEncodeFilter>(StringData(text), 0, true), 0, false),
      boost::make_shared<ZTStringEncodingFilter>(StringData(text), ZentrelStringUtilities::GetUTF8Encoding(),
                                                 ZentrelStringUtilities::GetTextEncoding(1252)),
  };
  for (const auto& filter : filters) {
    const auto stream = Stream(filter);
    // Nothing has been read yet, so even a filter of unknown size must not claim to be at its end,
    // or a copy loop that asks first would copy nothing.
    EXPECT_FALSE(g_mime_stream_eos(stream.get()));
    EXPECT_EQ(CopyToEnd(stream.get()), text);
    EXPECT_TRUE(g_mime_stream_eos(stream.get()));
  }
}

TEST(GMimeStreamZTData, EndOfDataReadsZeroAndSetsEos) {
  const auto stream = Stream(StringData("abc"));
  char buffer[8];
  EXPECT_FALSE(g_mime_stream_eos(stream.get()));
  // A short read, 3 bytes of the 8 asked for, is not the end yet; the next read, which delivers
  // nothing, is what marks it.
  EXPECT_EQ(g_mime_stream_read(stream.get(), buffer, sizeof buffer), 3);
  EXPECT_EQ(g_mime_stream_read(stream.get(), buffer, sizeof buffer), 0);
  EXPECT_TRUE(g_mime_stream_eos(stream.get()));
  EXPECT_EQ(g_mime_stream_read(stream.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(g_mime_stream_seek(stream.get(), 1, GMIME_STREAM_SEEK_SET), 1);
  EXPECT_FALSE(g_mime_stream_eos(stream.get())) << "moving clears the end";
  EXPECT_EQ(g_mime_stream_read(stream.get(), buffer, sizeof buffer), 2);
}

TEST(GMimeStreamZTData, SubstreamReadsItsBoundsOnly) {
  const auto stream = Stream(StringData(Digits(100)));
  // The bounds are positions in the parent, 10 up to but not including 20. Seek and tell on the
  // substream use the same absolute positions, so its end is 20 and a reset goes to 10, not 0.
  GPtr<GMimeStream> sub(g_mime_stream_substream(stream.get(), 10, 20));
  EXPECT_EQ(g_mime_stream_length(sub.get()), 10);
  EXPECT_EQ(CopyToEnd(sub.get()), Digits(20).substr(10));
  char buffer[4];
  EXPECT_EQ(g_mime_stream_read(sub.get(), buffer, sizeof buffer), 0);
  EXPECT_TRUE(g_mime_stream_eos(sub.get()));
  EXPECT_EQ(g_mime_stream_seek(sub.get(), 0, GMIME_STREAM_SEEK_END), 20);
  EXPECT_EQ(g_mime_stream_seek(sub.get(), 21, GMIME_STREAM_SEEK_SET), -1);
  EXPECT_EQ(g_mime_stream_seek(sub.get(), 9, GMIME_STREAM_SEEK_SET), -1);
  EXPECT_EQ(g_mime_stream_tell(sub.get()), 20) << "a refused seek leaves the position";
  EXPECT_EQ(g_mime_stream_reset(sub.get()), 0);
  EXPECT_EQ(g_mime_stream_tell(sub.get()), 10);
  EXPECT_EQ(g_mime_stream_length(stream.get()), 100);
}

TEST(GMimeStreamZTData, StreamsOverOneObjectKeepTheirOwnPositions) {
  const auto container = StringData(Digits(50));
  const auto first = Stream(container);
  const auto second = Stream(container);
  std::string a, b;
  char buffer[3];
  // The reads alternate, 3 bytes and then 2. With one shared position the first stream would get
  // "012" and then "567"; with its own it goes on with "345".
  for (int i = 0; i < 5; ++i) {
    a.append(buffer, g_mime_stream_read(first.get(), buffer, 3));
    b.append(buffer, g_mime_stream_read(second.get(), buffer, 2));
  }
  EXPECT_EQ(a, Digits(15));
  EXPECT_EQ(b, Digits(10));
}

TEST(GMimeStreamZTData, FiltersCannotSeekAndSizesTheyCannotTellAreUnknown) {
  const auto stream = Stream(boost::make_shared<ZTStringEncodingFilter>(
      StringData("abc"), ZentrelStringUtilities::GetUTF8Encoding(), ZentrelStringUtilities::GetUTF16LEEncoding()));
  EXPECT_EQ(g_mime_stream_seek(stream.get(), 1, GMIME_STREAM_SEEK_SET), -1);
  EXPECT_EQ(g_mime_stream_length(stream.get()), -1);
  EXPECT_FALSE(g_mime_stream_eos(stream.get()));
  // The length is given because the UTF-16 text contains zero bytes, at the first of which a plain
  // literal would end. The refused seek above must not have disturbed the reading.
  EXPECT_EQ(CopyToEnd(stream.get()), std::string("a\0b\0c\0", 6));
}

// An object whose flush fails and whose reads throw, as a decompression filter's do.
class FailingObject : public ZTDataStreamIn, public ZTDataStreamOut {
 public:
  void Lock() override {}
  void Unlock() override {}
  uint64_t GetSize() override { return kUnknownDataSize; }
  size_t Read(void*, size_t) override { throw std::runtime_error("broken object"); }
  // Taking no bytes counts as a failed write here, so the stream must answer -1. A write at the
  // end bound answers 0 instead, as WritesStopAtTheEndBound checks.
  size_t Write(const void*, size_t) override { return 0; }
  bool Flush() override { return false; }
};

TEST(GMimeStreamZTData, FailuresAreReported) {
  const auto failing = Stream(boost::make_shared<FailingObject>());
  char buffer[4] = {};
  // Installed before the failing read, so that the message of the caught exception is counted.
  DiagnosticCapture capture;
  EXPECT_EQ(g_mime_stream_read(failing.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(capture.Count("ERROR: GMimeStreamZTData - read failed: broken object"), 1);
  EXPECT_EQ(g_mime_stream_write(failing.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(g_mime_stream_flush(failing.get()), -1);
  EXPECT_EQ(g_mime_stream_seek(failing.get(), 0, GMIME_STREAM_SEEK_SET), -1) << "not seekable";

  // Corrupt data must surface as an error. Were it reported as a read of 0, the copy would take it
  // for the end and pass off truncated data as complete.
  const auto corrupt = Stream(boost::make_shared<ZStdDecompressionFilter>(StringData("not a frame"), kUnknownDataSize));
  EXPECT_EQ(CopyToEnd(corrupt.get()), std::nullopt);

  const auto readOnly = Stream(StringData("abc"));
  EXPECT_EQ(g_mime_stream_flush(readOnly.get()), 0);
  const auto filter = Stream(boost::make_shared<GMimeEncodeFilter>(StringData("abc"), 0, true));
  EXPECT_EQ(g_mime_stream_write(filter.get(), buffer, sizeof buffer), -1) << "not writable";
  EXPECT_EQ(g_mime_stream_flush(filter.get()), 0) << "nothing to flush";
}

TEST(GMimeStreamZTData, WritesAMessageIntoAFile) {
  TempFolder folder;
  const std::string path = folder.File("message.eml");
  {
    const auto source = Stream(StringData(kMessage));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(source.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    // A fatal check, because the message is dereferenced below.
    ASSERT_TRUE(message);
    const auto file = boost::make_shared<ZTFileData>(path, 2);
    const auto target = Stream(file);
    EXPECT_GT(g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), nullptr, target.get()), 0);
    EXPECT_EQ(g_mime_stream_flush(target.get()), 0);
    EXPECT_EQ(g_mime_stream_reset(target.get()), 0) << "closes the file";
  }
  // The block above has ended, so the writing stream and its file object are gone before a new
  // object opens the same path and shows what reached the disk.
  const auto reread = Stream(boost::make_shared<ZTFileData>(path, 0));
  EXPECT_EQ(Parse(reread.get()).second, "Hello, Bob!");
}

TEST(GMimeStreamZTData, WritesStopAtTheEndBound) {
  // The test keeps its own share of the vector, so it can look at the bytes that the stream wrote
  // into it.
  const auto bytes = boost::make_shared<std::vector<unsigned char>>(10, '.');
  const auto stream = Stream(boost::make_shared<ZTVectorData>(bytes));
  // Positions 2 to 6 leave room for four bytes: "abcdef" is cut to "abcd", the next write takes 0,
  // and the dots on both sides stay untouched.
  GPtr<GMimeStream> sub(g_mime_stream_substream(stream.get(), 2, 6));
  EXPECT_EQ(g_mime_stream_write(sub.get(), "abcdef", 6), 4);
  EXPECT_EQ(g_mime_stream_write(sub.get(), "x", 1), 0);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "..abcd....");
}

}  // namespace
