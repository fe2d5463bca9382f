// The PST store of an export's output files.
#pragma once

#include <string>

class PSTAssetStore {
 public:
  // Writes the expanded empty-PST template to a new file at `path` (UTF-8). Creates no folder:
  // a path whose folder does not exist gives no file. A damaged frame throws std::runtime_error
  // from the decompressor, and the part already written stays.
  static void CreateFromTemplate(const std::string& path);
};
