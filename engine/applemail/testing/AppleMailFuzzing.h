// The readers of outside input of the Apple Mail sources, driven by arbitrary bytes: an ".emlx"
// file (with the files of a partially downloaded message beside it), a message index and a property
// list.
// Used by the libFuzzer targets and by the tests that replay their seed corpora.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZentrelMIMEEngineCommon::applemail {

// Writes `data` as "Messages/12345.partial.emlx" in a scratch folder of this process (beside an
// ".emlxpart" file and an "Attachments" folder), reads it with EMLXEmailAsset and asks every
// query of the asset. REQUIRES: GMime initialised.
void FuzzEmlxFile(const uint8_t* data, size_t size);

// Writes `data` as the "Envelope Index" of a scratch Mail folder of this process (a V9 layout with
// an account folder, "On My Mac" and message files in both placements), opens the Envelope Index
// store over it and walks every folder's messages both ways. REQUIRES: GMime initialised.
void FuzzEnvelopeIndex(const uint8_t* data, size_t size);

// Parses `data` as a property list and reads every node of the tree, and the keys the Apple Mail
// sources look up. Aborts when a tree deeper than the depth check allows was handed out.
void FuzzPropertyList(const uint8_t* data, size_t size);

}  // namespace ZentrelMIMEEngineCommon::applemail
