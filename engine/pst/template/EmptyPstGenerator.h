// Builds the empty Unicode PST from which every output file of an export starts. The file is
// made from nothing with the project's own node database and property and table writers, and is
// the same bytes every time it is built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace EmptyPstTemplate {

// The name the message store carries until the store that copies the file renames it.
inline constexpr const char* kStoreDisplayName = "Personal Folders";

// The record key (PidTagRecordKey) of the message store ("mailconv-empty-1"), fixed so that every
// build makes the same bytes. The store that copies the file gives the copy a key of its own.
inline constexpr std::array<uint8_t, 16> kStoreRecordKey = {0x6D, 0x61, 0x69, 0x6C, 0x63, 0x6F, 0x6E, 0x76,
                                                            0x2D, 0x65, 0x6D, 0x70, 0x74, 0x79, 0x2D, 0x31};

// Builds the empty file at `scratchPath` (replacing any file there) and returns its bytes.
// Throws the errors of creating and writing the file.
std::vector<uint8_t> GenerateEmptyPst(const std::string& scratchPath);

}  // namespace EmptyPstTemplate
