// Stdio files and buffered streams: byte and block reads across the buffer's edges, seeks,
// writes, and every failure of the C library reported.
#include "mork/MkFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mork/testing/MorkTestSupport.h"

namespace {

using mork_testing::TestEnv;

// Each test gets an environment with a counting heap and one scratch path. The objects under test
// are built in that heap, so a final env.heap.live of 0 shows that releasing them gave back every
// block, buffers and names included.
class FileTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side from writing over each other's file.
  FileTest() { path = ::testing::TempDir() + "mork_file_test_" + std::to_string(::getpid()); }
  ~FileTest() override { std::remove(path.c_str()); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a test opens it.
  void WriteFile(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // Builds a stream in the counting heap and takes the one reference that the caller must Release.
  // The tests release the stream before the content file it reads from or writes to.
  MkStream* NewStream(IMorkFile* content, uint32_t size, bool frozen) {
    void* block = MkNode::MakeNew(sizeof(MkStream), &env.heap, env.get());
    MkStream* stream = new (block) MkStream(env.get(), MkUsage_kHeap, &env.heap, content, size, frozen);
    stream->AddRef();
    return stream;
  }
  // The period of 26 doesn't divide the 512-byte buffer (512 = 19 * 26 + 18), so byte 512 is 's'
  // while byte 0 is 'a'. A refill that repeated or skipped a whole buffer would therefore show up
  // as wrong letters.
  static std::string Pattern(size_t size) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    return bytes;
  }

  TestEnv env;
  std::string path;
};

// A file over bytes in memory reads, seeks and measures as a frozen stdio file over the same bytes
// does, and refuses to be written.
TEST_F(FileTest, AMemoryFileReadsAsAFrozenStdioFile) {
  const std::string bytes = Pattern(1300);
  WriteFile(bytes);
  // OpenOldFile hands back a file without a reference for the caller, hence the AddRef that the
  // Release at the end balances.
  MkFile* stdio = MkFile::OpenOldFile(env.get(), &env.heap, path.c_str(), true);
  stdio->AddRef();
  void* block = MkNode::MakeNew(sizeof(MkMemoryFile), &env.heap, env.get());
  MkFile* memory = new (block)
      MkMemoryFile(env.get(), MkUsage_kHeap, &env.heap, &env.heap, std::vector<char>(bytes.begin(), bytes.end()), "m");
  memory->AddRef();
  // Both files run through the same checks, so any difference in behaviour between them fails for
  // one of the two.
  for (MkFile* file : {stdio, memory}) {
    EXPECT_EQ(file->Length(env.get()), 1300u);
    // Through a buffered stream, as the parser reads.
    MkStream* stream = NewStream(file, 512, true);
    std::string read;
    for (int c = stream->Getc(env.get()); c >= 0; c = stream->Getc(env.get())) read += char(c);
    EXPECT_EQ(read, bytes);
    stream->Release();
    // A block read of `size` bytes at `pos`, and the number of bytes that must come back from the
    // 1300 in the file.
    struct Case {
      uint32_t pos, size, count;
    };
    // At 1290 only 10 of the 100 bytes asked for are left. A read at the end (1300) or far past it
    // (5000) succeeds with a count of 0; it is not an error.
    for (const Case& c : {Case{0, 10, 10}, Case{1290, 100, 10}, Case{1300, 5, 0}, Case{5000, 5, 0}, Case{7, 0, 0}}) {
      char buffer[128] = {};
      // 99 is a value no case expects, so a Get that left the count unset would be caught.
      uint32_t count = 99;
      EXPECT_EQ(file->Get(env.get(), buffer, c.size, c.pos, &count), 0u);
      EXPECT_EQ(count, c.count) << c.pos;
      // substr throws for a start past the end of the string, so 5000 is brought down to 1300,
      // which gives the empty string.
      EXPECT_EQ(std::string(buffer, count), bytes.substr(std::min<size_t>(c.pos, bytes.size()), count));
      uint32_t at = 0;
      EXPECT_EQ(file->Tell(env.get(), &at), 0u);
      // The cursor stays at the position asked for even past the end: after the read at 5000 it is
      // 5000, not 1300.
      EXPECT_EQ(at, c.pos + c.count);
    }
    uint32_t written = 99;
    // A frozen file must refuse the write and also set the count to 0, replacing the 99.
    EXPECT_NE(file->Put(env.get(), "x", 1, 0, &written), 0u);
    EXPECT_EQ(written, 0u);
    // The refused Put left an error in the environment that both files share; the second file has
    // to start without it.
    env.get()->ClearMkErrorsAndWarnings();
  }
  memory->Release();
  stdio->Release();
  EXPECT_EQ(env.heap.live, 0);
}

// The buffer size asked for is held between kMinBufSize and kMaxBufSize: 100 becomes 512, 1 << 24
// becomes 1 << 20, and sizes between the limits are kept exactly, without rounding to a power of
// two.
TEST_F(FileTest, BufferSizesAreClamped) {
  WriteFile("x");
  MkFile* file = MkFile::OpenOldFile(env.get(), &env.heap, path.c_str(), true);
  file->AddRef();
  for (auto [asked, made] :
       {std::pair<uint32_t, uint32_t>{100, 512}, {100000, 100000}, {1u << 24, 1u << 20}, {8192, 8192}}) {
    MkStream* stream = NewStream(file, asked, true);
    EXPECT_EQ(stream->mStream_BufSize, made);
    stream->Release();
  }
  file->Release();
  EXPECT_EQ(env.heap.live, 0);
}

// With 1300 bytes and a 512-byte buffer, reading to the end takes two full buffers and a last one
// of 276 bytes. The same stream then serves all block reads and seeks, so each case also starts
// from the state the one before left behind.
TEST_F(FileTest, ByteByByteAndBlockReadsAcrossTheBuffer) {
  const std::string bytes = Pattern(1300);
  WriteFile(bytes);
  MkFile* file = MkFile::OpenOldFile(env.get(), &env.heap, path.c_str(), true);
  file->AddRef();
  MkStream* stream = NewStream(file, 512, true);
  std::string read;
  for (int c = stream->Getc(env.get()); c >= 0; c = stream->Getc(env.get())) read += char(c);
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(stream->mStream_HitEof, 1);
  // Asking again after the end must give -1 again, not a stale byte from the buffer.
  EXPECT_EQ(stream->Getc(env.get()), -1);

  struct Case {
    const char* name;
    uint32_t skip;  // bytes taken one by one first
    uint32_t size;  // then one block read
  } cases[] = {{"inside the buffer", 10, 100},         {"to the buffer's end", 0, 512},
               {"straddling the buffer", 500, 30},     {"beyond the buffer", 3, 1200},
               {"past the end of the file", 1290, 50}, {"nothing", 5, 0}};
  // Taking `skip` bytes singly places the cursor inside the buffer before the block read. With 500
  // taken, 12 bytes are left in the buffer and 18 of the 30 must come from the next fill; with 3
  // taken, 509 are left and 691 of the 1200 come from further on.
  for (const Case& c : cases) {
    uint32_t pos = 0;
    // The first case rewinds a stream that has already hit its end, so this seek must also make it
    // readable again.
    stream->Seek(env.get(), 0, &pos);
    for (uint32_t i = 0; i < c.skip; ++i) stream->Getc(env.get());
    std::string block(c.size, '\0');
    uint32_t count = 0;
    EXPECT_EQ(stream->Read(env.get(), block.data(), c.size, &count), 0u) << c.name;
    // A read is cut off at the end of the file: after 1290 bytes, asking for 50 gives 10.
    const uint32_t expected = std::min<uint32_t>(c.size, 1300 - c.skip);
    EXPECT_EQ(count, expected) << c.name;
    EXPECT_EQ(block.substr(0, count), bytes.substr(c.skip, count)) << c.name;
    uint32_t tell = 0;
    stream->Tell(env.get(), &tell);
    EXPECT_EQ(tell, c.skip + expected) << c.name;
  }

  // Position 1300, just after the last byte, is a valid place to seek to; 1301 is the first one
  // refused.
  struct SeekCase {
    uint32_t to;
    int next;  // the byte read after the seek, -1 for the end
    bool beyond;
  } seeks[] = {{700, bytes[700], false}, {3, bytes[3], false}, {1300, -1, false}, {1301, 0, true}};
  for (const SeekCase& s : seeks) {
    // The error from a refused seek stays in the environment until cleared, so each case begins by
    // clearing it.
    env->ClearErrorsAndWarnings();
    uint32_t pos = 0;
    stream->Seek(env.get(), s.to, &pos);
    if (s.beyond) {
      EXPECT_TRUE(env.hook.HasError("stream pos beyond eof"));
      continue;
    }
    EXPECT_EQ(pos, s.to);
    // The end flag must follow the seek itself, before any read: set at 1300 and cleared again at
    // any earlier position.
    EXPECT_EQ(stream->mStream_HitEof, s.to == 1300);
    EXPECT_EQ(stream->Getc(env.get()), s.next >= 0 ? uint8_t(s.next) : -1) << s.to;
  }
  env->ClearErrors();
  uint32_t count = 0;
  EXPECT_EQ(stream->Write(env.get(), "x", 1, &count), kMkResult_Failure);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(env.hook.HasError("file frozen"));
  stream->Release();
  file->Release();
  EXPECT_EQ(env.heap.live, 0);
}

// Mixes the ways of writing so that their bytes must keep their order: 600 single bytes overflow
// the 512-byte buffer once, 100 bytes fit in what is left of it, and 2000 bytes are larger than
// the whole buffer.
TEST_F(FileTest, WritingThroughAStreamByteByByteAndInBlocks) {
  MkFile* file = MkFile::CreateNewFile(env.get(), &env.heap, path.c_str());
  file->AddRef();
  MkStream* stream = NewStream(file, 512, false);
  const std::string block = Pattern(2000);
  for (int i = 0; i < 600; ++i) stream->Putc(env.get(), 'p');
  uint32_t count = 0;
  stream->Write(env.get(), block.data(), 100, &count);
  EXPECT_EQ(count, 100u);
  stream->Write(env.get(), block.data(), 2000, &count);
  EXPECT_EQ(count, 2000u);
  // An indent of depth 0 writes just a line break, the one byte that brings the total to 600 + 100
  // + 2000 + 1 = 2701.
  stream->PutIndent(env.get(), 0);
  EXPECT_EQ(stream->Flush(env.get()), 0u);
  uint32_t length = 0;
  stream->Eof(env.get(), &length);
  EXPECT_EQ(length, 2701u);
  stream->Release();
  file->Release();
  // The file is read back by other means after the release, so the check covers what reached the
  // disk and not what the stream believes it wrote.
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::string(600, 'p') + block.substr(0, 100) + block + "\n");
  EXPECT_TRUE(env->Good());
}

// Linux's /dev/full accepts being opened but fails writes with ENOSPC. The 100 bytes fit in the
// stream's 512-byte buffer, so it is the Flush that has to bring the failure to light.
TEST_F(FileTest, AFullDeviceIsReported) {
  MkFile* file = MkFile::OpenOldFile(env.get(), &env.heap, "/dev/full", false);
  file->AddRef();
  MkStream* stream = NewStream(file, 512, false);
  for (int i = 0; i < 100; ++i) stream->Putc(env.get(), 'x');
  stream->Flush(env.get());
  EXPECT_TRUE(env->Bad());
  EXPECT_TRUE(env.hook.HasError(std::strerror(ENOSPC)));
  stream->Release();
  file->Release();
}

// A file cut short while it is read (another program truncates it): the stream hands out what it
// had buffered and what is left in the file, then reports the end without an error, and a seek
// past the new end is refused.
TEST_F(FileTest, AFileCutShortWhileReadEndsWhereItWasCut) {
  const std::string bytes = Pattern(40000);
  WriteFile(bytes);
  MkFile* file = MkFile::OpenOldFile(env.get(), &env.heap, path.c_str(), true);
  file->AddRef();
  MkStream* stream = NewStream(file, 512, true);
  std::string read;
  for (int i = 0; i < 600; ++i) read += char(stream->Getc(env.get()));  // the C library buffers a few KiB
  ASSERT_EQ(::truncate(path.c_str(), 20000), 0);
  for (int c = stream->Getc(env.get()); c >= 0; c = stream->Getc(env.get())) read += char(c);
  EXPECT_EQ(read.size(), 20000u);
  EXPECT_EQ(read, bytes.substr(0, 20000));
  EXPECT_EQ(stream->mStream_HitEof, 1);
  EXPECT_TRUE(env->Good());
  uint32_t at = 0;
  // 30000 lay inside the file when it was opened but is past its present length of 20000, so the
  // limit has to come from the file as it is now.
  stream->Seek(env.get(), 30000, &at);
  EXPECT_TRUE(env.hook.HasError("stream pos beyond eof"));
  stream->Release();
  file->Release();
}

// A stream of memory, without a descriptor, that counts the seeks asked of it.
struct CountedMemory {
  std::string bytes;
  size_t at = 0;
  int seeks = 0;

  // The stream keeps a pointer to this object as its cookie, so the object must outlive the
  // stream. The null entries leave writing and closing without a handler.
  FILE* Open() {
    const cookie_io_functions_t io{[](void* self, char* out, size_t size) -> ssize_t {
                                     auto* memory = static_cast<CountedMemory*>(self);
                                     // Gives at most what is left: at position 690 of 700 bytes, a
                                     // request for 100 copies 10. A count of 0 tells the C library
                                     // that the stream has ended.
                                     const size_t count = std::min(
                                         size, memory->bytes.size() - std::min(memory->at, memory->bytes.size()));
                                     memory->bytes.copy(out, count, memory->at);
                                     memory->at += count;
                                     return static_cast<ssize_t>(count);
                                   },
                                   nullptr,
                                   [](void* self, off64_t* offset, int whence) {
                                     auto* memory = static_cast<CountedMemory*>(self);
                                     ++memory->seeks;
                                     const off64_t base = whence == SEEK_END   ? off64_t(memory->bytes.size())
                                                          : whence == SEEK_CUR ? off64_t(memory->at)
                                                                               : 0;
                                     // The new position goes back through `offset`, as fopencookie
                                     // requires of a seek handler.
                                     memory->at = size_t(base + *offset);
                                     *offset = off64_t(memory->at);
                                     return 0;
                                   },
                                   nullptr};
    return ::fopencookie(this, "rb", io);
  }
};

TEST_F(FileTest, AFrozenStreamOfMemoryIsMeasuredOnce) {
  for (const bool frozen : {true, false}) {
    CountedMemory memory{Pattern(700)};
    FILE* stream = memory.Open();
    ASSERT_NE(stream, nullptr);
    void* block = MkNode::MakeNew(sizeof(MkStdioFile), &env.heap, env.get());
    MkStdioFile* file =
        new (block) MkStdioFile(env.get(), MkUsage_kHeap, &env.heap, &env.heap, stream, "memory", frozen);
    file->AddRef();
    EXPECT_EQ(file->Length(env.get()), 700u);
    // How many seeks one measurement takes is up to the file and the C library, so the first one
    // is counted and used as the unit below.
    const int measured = memory.seeks;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(file->Length(env.get()), 700u);
    // Nothing else writes a frozen stream of memory; one that is not frozen is measured each time.
    EXPECT_EQ(memory.seeks - measured, frozen ? 0 : 3 * measured) << "frozen " << frozen;
    char first[4] = {};
    uint32_t count = 0;
    file->Get(env.get(), first, 3, 26, &count);
    // Position 26 is where the pattern starts over, so the three bytes are "abc". Reading them
    // after the measurements shows that the file still seeks correctly on its stream.
    EXPECT_EQ(std::string(first, count), "abc");
    // The file didn't open this stream, so releasing it leaves the stream open and the test closes
    // it itself.
    file->Release();
    std::fclose(stream);
  }
  EXPECT_TRUE(env->Good());
  EXPECT_EQ(env.heap.live, 0);
}

// Opening a path that doesn't exist still returns a file object, with the error in the
// environment; it has to be referenced and released like any other, or its block would stay in the
// heap.
TEST_F(FileTest, OpenFailuresAndAStreamTheFileDoesNotOwn) {
  MkFile* missing = MkFile::OpenOldFile(env.get(), &env.heap, (path + ".missing").c_str(), true);
  EXPECT_TRUE(env.hook.HasError(std::strerror(ENOENT)));
  missing->AddRef();
  missing->Release();
  env->ClearErrors();

  WriteFile("abc");
  FILE* stream = std::fopen(path.c_str(), "rb");
  void* block = MkNode::MakeNew(sizeof(MkStdioFile), &env.heap, env.get());
  MkStdioFile* file =
      new (block) MkStdioFile(env.get(), MkUsage_kHeap, &env.heap, &env.heap, stream, path.c_str(), true);
  file->AddRef();
  uint32_t length = 0;
  file->Eof(env.get(), &length);
  EXPECT_EQ(length, 3u);
  MkYarn name;
  char buffer[256];
  // The caller supplies the buffer and its size, and Path copies the name into it.
  name.mYarn_Buf = buffer;
  name.mYarn_Size = sizeof(buffer);
  file->Path(env.get(), &name);
  EXPECT_EQ(mork_testing::StoreFixture::Text(name), path);
  file->Release();
  // Getting the first byte also shows that measuring the length put the stream back at its start.
  EXPECT_EQ(std::fgetc(stream), 'a');  // still open: the file did not own it
  std::fclose(stream);
  EXPECT_TRUE(env->Good());
  EXPECT_EQ(env.heap.live, 0);
}

// The coil's size is recorded each time it changes. 64, 149 and 347 grow by a factor of about
// 2.33, at which rate the seventh size already holds 5000 bytes; growth by a fixed amount would
// need far more than 10 steps.
TEST(MkSpoolTest, GrowsGeometrically) {
  TestEnv env;
  MkCoil coil(env.get(), &env.heap);
  MkSpool spool(env.get(), &coil);
  std::vector<uint32_t> sizes{coil.mBlob_Size};
  for (int i = 0; i < 5000; ++i) {
    spool.Putc(env.get(), 'v');
    if (coil.mBlob_Size != sizes.back()) sizes.push_back(coil.mBlob_Size);
  }
  // The sink writes through its own cursor, so the coil's fill is checked only after the flush has
  // brought it up to date.
  spool.FlushSink(env.get());
  EXPECT_EQ(coil.mBuf_Fill, 5000u);
  EXPECT_EQ(std::vector<uint32_t>(sizes.begin(), sizes.begin() + 3), (std::vector<uint32_t>{64, 149, 347}));
  EXPECT_LE(sizes.size(), 10u);
  coil.CloseCoil(env.get());
  EXPECT_TRUE(env->Good());
}

}  // namespace
