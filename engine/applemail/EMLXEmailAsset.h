// The e-mail asset of one Apple Mail ".emlx" file (emlx_format.h): the message inside the file's
// byte count, parsed with GMime through a stream bounded to it (the file read in one piece and kept
// with the message when it is of ordinary size, read from the file itself when it is larger), the
// flags of the trailer (read, answered, flagged, forwarded: the message's source states, which hold
// over its headers; read also as the asset's read flag), and the parts that Apple Mail stored beside the message put
// back (ReadEmlxMessage).
//
// The byte count of a file that was copied, edited or converted to CR LF may not match its message
// any more: when it does not end the message where the trailing property list begins, the message
// is taken up to the property list (or, without one, up to the end of the file), and the mismatch
// is one of the asset's read notes. Such a file is never taken for a message Apple Mail had not
// downloaded.
//
// A file whose byte count is 0 or not a number ("blank"), or that cannot be read whole, gives an
// asset without a message, flagged incomplete and named after what is wrong; converting it fails,
// so the export counts it as failed with that name in its log. A negative count without a property
// list gives an asset without a message and without a name.
// An asset whose parts could not all be completed is flagged incomplete and its name carries a
// warning; it converts with what it has.
#pragma once

#include <sys/stat.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/PathAccess.h"
#include "engine/mime/ParsedEmailAsset.h"

namespace ZentrelMIMEEngineCommon {

// Appended to the name of an asset flagged incomplete; the last character, U+FEFF, ends the text.
inline constexpr wchar_t kPartialDownloadWarning[] =
    L"\r\n(Warning: This email has been partially downloaded from server or it may have uncached Attachments.)"
    L"\uFEFF";

// Files up to this size are read whole and parsed from memory: a few system calls per message
// instead of a read per block of the parser, and a file of this size costs little to hold.
inline constexpr size_t kEmlxInMemoryFileBytes = 16u << 20;
// Changes that size for the assets made afterwards (tests reach the other path with small files);
// answers the size it replaces.
size_t SetEmlxInMemoryLimit(size_t bytes);

class EMLXEmailAsset : public ParsedEmailAsset {
 public:
  // Reads the file at `path` (UTF-8) at once. Never throws for a bad file. A file that is missing
  // or not a readable regular file gives an empty asset (no name, no message, no flags). The parts
  // kept beside the message are read only where they lie, with their links resolved, inside
  // `boundary` (a ResolvedPath: the folder the user chose); an empty `boundary` stands for the
  // folder that holds the file's "Messages" folder.
  explicit EMLXEmailAsset(const std::string& path, const std::string& boundary = "");
  // The same of the file at `path` opened already as `file` (read only, O_NONBLOCK): what is read
  // is what was opened. `status`, when given, is the file's status as its opener took it.
  EMLXEmailAsset(const std::string& path, const std::string& boundary,
                 std::shared_ptr<const ZTFileSystem::OpenDescriptor> file,
                 const std::optional<struct stat>& status = std::nullopt);

  // The envelope line (sent date, else the time of writing), the message text quoted for an mbox
  // and "\n"; only "\n" without a message.
  ItemResult WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                            const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The whole message as GMime writes it; nothing without a message.
  ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // 1 when a message was read, else 0.
  uint64_t GetSize() override { return size_; }

  const std::string& GetSourcePath() const { return sourcePath_; }
  // What the log must say of the file beyond the message's name: a byte count that did not match
  // the message, a file kept beside it that was not read because its link leads out.
  const std::vector<std::string>& ReadNotes() const { return notes_; }

 private:
  struct Content;
  explicit EMLXEmailAsset(Content&& content);
  // Reads the file's message and flags into `content` (EmlxFile.h gives the steps).
  static void ReadContent(Content& content);
  // Puts back the parts Apple Mail kept beside the message; flags the content incomplete when
  // some cannot be.
  static void CompleteParts(Content& content);

  std::string sourcePath_;
  uint64_t size_ = 0;
  std::vector<std::string> notes_;
};

}  // namespace ZentrelMIMEEngineCommon
