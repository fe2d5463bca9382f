// Builds the empty Unicode PST from which every output file of an export starts. The file is
// made from nothing with the project's own node database and property and table writers, and is
// the same bytes every time it is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace EmptyPstTemplate {

// The name the message store carries until the store that copies the file renames it.
inline constexpr const char* kStoreDisplayName = "Personal Folders";

// Builds the empty file at `scratchPath` (replacing any file there) and returns its bytes.
// Throws the errors of creating and writing the file.
std::vector<uint8_t> GenerateEmptyPst(const std::string& scratchPath);

}  // namespace EmptyPstTemplate
