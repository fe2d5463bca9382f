// Fuzz target: Mork text opened as a summary and as a folder cache through the database handle,
// every row of both typed tables read. An input without the header line gets it in front, so that
// the reader is reached. A failed open must be the handle's own exception and nothing else.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "mork/MorkTables.h"
#include "mork/mork_format.h"

namespace {

const std::string& ScratchPath() {
  static const std::string path = "/tmp/mork_parser_fuzz_" + std::to_string(::getpid()) + ".msf";
  return path;
}

void ReadEverything(const TBMork::MorkDB& db) {
  TBMork::MessageHdrTable messages(db);
  if (messages.HasTable()) {
    for (const auto& row : messages.GetRows()) {
      bool wide = false;
      row->GetMsgKey();
      row->GetMsgOffset(&wide);
      row->GetSize(&wide);
      row->GetDate(&wide);
      // A number wider than its cell is read as none at all.
      if (row->GetFlags(&wide) != 0 && wide) std::abort();
      row->GetOfflineMsgSize();
      row->GetSubject();
      row->GetSender();
      row->GetMessageId();
      row->GetStoreToken();
      row->GetKeywords();
    }
  }
  TBMork::FolderTable folders(db);
  if (folders.HasTable()) {
    for (const auto& row : folders.GetRows()) {
      row->GetKey();
      row->GetFolderName();
      row->GetOnlineName();
      row->GetHierDelim();
      row->GetFlags();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
    if (size < mork_format::kHeaderSize || std::memcmp(data, mork_format::kHeader, mork_format::kHeaderSize) != 0)
      out << mork_format::kHeader << '\n';
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  try {
    // Read as the engine reads a summary: from the descriptor of the file (a small one whole,
    // from memory).
    const int fd = ::open(ScratchPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    try {
      ReadEverything(TBMork::MorkDB::FromDescriptor(fd, ScratchPath()));
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), "Failed to initialize MorkDB") != 0) __builtin_trap();
  }
  std::remove(ScratchPath().c_str());
  return 0;
}
