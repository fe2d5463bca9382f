#include "mork/MorkDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mork/MkEnv.h"
#include "mork/MkFactory.h"
#include "mork/MkFile.h"
#include "mork/MkRow.h"
#include "mork/MkTable.h"
#include "mork/mork_format.h"

namespace TBMork {

namespace {

[[noreturn]] void Fail() { throw std::runtime_error("Failed to initialize MorkDB"); }

// The hexadecimal digits the yarn begins with, up to its first other byte; 0 and `outOfRange` set
// when they make a number wider than T (more than kDigits digits once leading zeros are passed).
template <size_t kDigits, class T>
T ReadHex(const MkYarn& yarn, bool* outOfRange) {
  T value = 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(yarn.mYarn_Buf);
  size_t significant = 0;
  for (uint32_t i = 0; i < yarn.mYarn_Fill; ++i) {
    const uint8_t digit = mork_format::kHexDigits.value[bytes[i]];
    if (digit == mork_format::kNotHexDigit) break;
    if (significant == 0 && digit == 0) continue;
    if (++significant > kDigits) {
      if (outOfRange) *outOfRange = true;
      return 0;
    }
    value = T(value << 4) | digit;
  }
  return value;
}

// The cell's bytes without copying; found when the engine reported no error and they are not empty.
bool AliasCell(const MorkRowHandle& row, uint32_t column, MkYarn* yarn, bool* found) {
  MkEnv* ev = MkEnv::FromMkEnv(row->table->db->env);
  bool present = false;
  // Column 0 is the token of a name the file does not use.
  if (ev && column != 0) {
    MkAtom::AliasYarn(row->row->GetCellAtom(ev, column), yarn);
    present = ev->Good() && yarn->mYarn_Fill != 0 && yarn->mYarn_Buf;
  }
  if (found) *found = present;
  return present;
}

// The rows of one listing, made together, and the table that holds them.
struct RowBlock {
  MorkTableHandle table;
  std::vector<MorkRowContext> rows;
};

}  // namespace

MorkDBContext::MorkDBContext(FILE* stream, const std::string& name) {
  if (!stream) Fail();
  // The stream is the caller's to close until the file adopts it.
  struct Unadopted {
    FILE* stream;
    ~Unadopted() {
      if (stream) std::fclose(stream);
    }
  } unadopted{stream};
  Open([&](MkEnv* ev, IMorkHeap* heap) -> MkFile* {
    void* block = MkNode::MakeNew(sizeof(MkStdioFile), heap, ev);
    if (!block) return nullptr;
    MkStdioFile* file = new (block) MkStdioFile(ev, MkUsage_kHeap, heap, heap, stream, name.c_str(), true);
    unadopted.stream = nullptr;
    file->mFile_IoOpen = 'O';
    return file;
  });
}

MorkDBContext::MorkDBContext(std::vector<char> bytes, const std::string& name) {
  Open([&](MkEnv* ev, IMorkHeap* heap) -> MkFile* {
    void* block = MkNode::MakeNew(sizeof(MkMemoryFile), heap, ev);
    if (!block) return nullptr;
    return new (block) MkMemoryFile(ev, MkUsage_kHeap, heap, heap, std::move(bytes), name.c_str());
  });
}

void MorkDBContext::Open(const std::function<MkFile*(MkEnv*, IMorkHeap*)>& makeFile) {
  factory = MakeMkFactory();
  if (!factory) Fail();
  factory->AddRef();
  if (factory->MakeEnv(nullptr, &env) != 0 || !env) {
    ReleaseAll();
    Fail();
  }
  env->SetAutoClear(true);
  IMorkThumb* thumb = nullptr;
  bool opened = false;
  {
    MkEnv* ev = MkEnv::FromMkEnv(env);
    MkFactory* mkFactory = static_cast<MkFactory*>(factory);
    if (MkFile* file = makeFile(ev, &mkFactory->mFactory_Heap)) {
      file->AddRef();
      bool canOpen = false;
      factory->CanOpenFilePort(env, file, &canOpen, nullptr);
      if (canOpen) {
        MkOpenPolicy policy;
        factory->OpenFileStore(env, nullptr, file, &policy, &thumb);
      }
      file->Release();  // the store keeps its own reference
    }
  }
  if (thumb) {
    bool done = false, broken = false;
    uint32_t total = 0, current = 0;
    for (;;) {
      if (thumb->DoMore(env, &total, &current, &done, &broken) != 0) break;
      if (broken || done) break;
    }
    if (done && !broken && factory->ThumbToOpenStore(env, thumb, &store) == 0 && store) opened = true;
    thumb->Release();
  }
  if (!opened) {
    ReleaseAll();
    Fail();
  }
}

MorkDBContext::~MorkDBContext() { ReleaseAll(); }

void MorkDBContext::ReleaseAll() {
  if (store) store->Release();
  store = nullptr;
  if (env) env->Release();
  env = nullptr;
  // The factory goes last: the store and the environment were made by it.
  if (factory) factory->Release();
  factory = nullptr;
}

MorkDB::MorkDB(FILE* stream, const std::string& name) : context_(new MorkDBContext(stream, name)) {}

MorkDB::MorkDB(std::vector<char> bytes, const std::string& name)
    : context_(new MorkDBContext(std::move(bytes), name)) {}

namespace {

// A file up to this size is read whole, once, and parsed from memory: the parse goes back to its
// start more than once, and each pass over a small file costs a seek and reads of its own.
constexpr off_t kReadWholeBytes = 64 * 1024;

// The bytes of the regular file `fd` of the status `status`, read from its start; nothing when it
// is larger than kReadWholeBytes (then, or now that it is read) or cannot be read.
std::optional<std::vector<char>> ReadWhole(int fd, const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_size > kReadWholeBytes) return std::nullopt;
  // One byte more than the size: a file that grew meanwhile is seen to have.
  const size_t size = static_cast<size_t>(status.st_size);
  std::vector<char> bytes(size + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const size_t asked = bytes.size() - filled;
    const ssize_t got = ::pread(fd, bytes.data() + filled, asked, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
    // A read that comes back short where the size says the file ends is its end; one short before
    // that (a file system that hands over less at a time) is read on.
    if (static_cast<size_t>(got) < asked && filled >= size) break;
  }
  if (filled == bytes.size()) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

}  // namespace

MorkDB MorkDB::FromDescriptor(int fd, const std::string& name) {
  struct stat status;
  if (::fstat(fd, &status) != 0) status.st_mode = 0;
  return FromDescriptor(fd, status, name);
}

MorkDB MorkDB::FromDescriptor(int fd, const struct stat& status, const std::string& name) {
  if (std::optional<std::vector<char>> whole = ReadWhole(fd, status)) return MorkDB(std::move(*whole), name);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* stream = own < 0 ? nullptr : ::fdopen(own, "rb");
  if (stream == nullptr && own >= 0) ::close(own);
  // A duplicate shares the position of `fd`: the file is read from its start all the same.
  if (stream != nullptr && std::fseek(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    stream = nullptr;
  }
  return MorkDB(stream, name);
}

uint32_t MorkDB::StringToToken(const char* name) const {
  uint32_t token = 0;
  context_->store->QueryToken(context_->env, name, &token);
  return token;
}

MorkTableHandle MorkDB::GetTable(const MkOid& oid) const {
  IMorkTable* table = nullptr;
  if (context_->store->GetTable(context_->env, &oid, &table) != 0 || !table) {
    if (table) table->Release();
    return MorkTableHandle();
  }
  return MorkTableHandle(new MorkTableContext(context_, table));
}

MorkTableContext::MorkTableContext(boost::shared_ptr<MorkDBContext> database, IMorkTable* t)
    : db(std::move(database)), table(t) {}

MorkTableContext::~MorkTableContext() {
  if (table) table->Release();
  table = nullptr;
}

uint32_t MorkTableContext::GetRowCount(const MorkTableHandle& handle) {
  uint32_t count = 0;
  handle->table->GetCount(handle->db->env, &count);
  return count;
}

std::vector<MorkRowHandle> MorkTableContext::GetAllRows(const MorkTableHandle& handle) {
  std::vector<MorkRowHandle> rows;
  MkEnv* ev = MkEnv::FromMkEnv(handle->db->env);
  // The store hands out its own tables: every table handle is one.
  const MkTable* table = static_cast<const MkTable*>(handle->table);
  if (!ev || !table->IsTable()) return rows;
  const auto block = boost::make_shared<RowBlock>();
  block->table = handle;
  const uint32_t count = table->GetRowCount();
  block->rows.reserve(count);
  // The rows as the table's row cursor gives them, up to the first it would refuse.
  for (uint32_t pos = 0; pos < count; ++pos) {
    MkRow* row = table->RowAt(pos);
    if (!row || !row->IsRow() || !row->GetRowSpaceStore(ev) || ev->Bad()) break;
    block->rows.emplace_back(handle.get(), row);
  }
  rows.reserve(block->rows.size());
  for (MorkRowContext& row : block->rows) rows.emplace_back(block, &row);
  return rows;
}

uint32_t MorkRowContext::GetCellU32(const MorkRowHandle& row, uint32_t column, bool* found, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  MkYarn yarn;
  return AliasCell(row, column, &yarn, found) ? ReadHex<8, uint32_t>(yarn, outOfRange) : 0;
}

uint64_t MorkRowContext::GetCellU64(const MorkRowHandle& row, uint32_t column, bool* found, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  MkYarn yarn;
  return AliasCell(row, column, &yarn, found) ? ReadHex<16, uint64_t>(yarn, outOfRange) : 0;
}

std::string MorkRowContext::GetCellString(const MorkRowHandle& row, uint32_t column, bool* found, size_t maxBytes,
                                          bool* cut) {
  MkYarn yarn;
  if (cut) *cut = false;
  if (!AliasCell(row, column, &yarn, found)) return std::string();
  if (yarn.mYarn_Fill > maxBytes) {
    if (cut) *cut = true;
    return std::string(static_cast<const char*>(yarn.mYarn_Buf), maxBytes);
  }
  return std::string(static_cast<const char*>(yarn.mYarn_Buf), yarn.mYarn_Fill);
}

bool MorkRowContext::GetOid(const MorkRowHandle& row, MkOid* outOid) {
  *outOid = row->row->mRow_Oid;
  return true;
}

}  // namespace TBMork
