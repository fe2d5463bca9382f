// Fuzz target: any bytes opened as a PST or OST file read as a source, and everything of it read
// that an export reads: the folder tree, every item, and of each mail its subject, addresses,
// attachment names and MIME text. The PST library's own errors of a damaged file are expected.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/ndb/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store reads a file: the input goes to one of this process's own, in a folder that goes at
  // its end.
  static const TempFolder folder;
  static const std::string path = folder.File("input.pst");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const auto store = source_pst::OpenSource(path);
  if (!store) return 0;
  try {
    source_pst::ReadEverything(*store);
  } catch (const pstcore::database_corrupt&) {
  } catch (const pstcore::key_not_found<unsigned int>&) {
  } catch (const pstcore::key_not_found<unsigned short>&) {
  } catch (const std::bad_cast&) {
  }
  store->Close({}, {});
  return 0;
}
