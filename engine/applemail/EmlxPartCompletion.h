// Completion of partially downloaded ".emlx" messages: Apple Mail leaves out of the file the
// bodies of parts it has not downloaded (or keeps separately), marking each with the header
// "X-Apple-Content-Length"; the body lies beside the message as an ".emlxpart" file or in the
// mailbox's "Attachments" folder, where an attached folder is kept unpacked (emlx_format.h).
// ReadEmlxMessage puts each body back into its part, packing an attached folder into a ZIP archive
// again, and removes the header.
//
// Nothing here throws: a file-system error leaves the part without its content. Bodies are not
// read into memory: each part reads its file through an open file stream for as long as the
// message lives. A packed archive lives in a temporary folder that is removed before the call
// returns; the part reads it through its still open file. Only files and folders that lie, with
// their symbolic links resolved, inside the boundary are read or packed; each one refused is noted.
// A part that had no name takes the name of the file Apple Mail stored it in.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// What one completion reads within, and what it has to say.
struct EmlxCompletion {
  // The folder (a ResolvedPath) that every file read or packed must lie in once its links are
  // resolved; empty: the folder that holds the message's "Messages" folder.
  std::string boundary;
  // A line for the log per file or folder not read because its link leads out of the boundary.
  std::vector<std::string> notes;
};

// Walks `part` (a message stands for its top part) and every part below it (the embedded message of a message part is
// not entered). `partPath` holds the zero-based child positions from the top part (empty for the top part) and is given
// back as it came; `number` is the message number (the file name without ".emlx" or
// ".partial.emlx") and `folder` the folder of the ".emlx" file. True when some part carrying the
// header could not be given its content.
bool ReadEmlxMessage(GMimeObject* part, std::vector<int>& partPath, const std::wstring& number,
                     const std::wstring& folder, EmlxCompletion& completion);
// The same within the default boundary, without notes.
bool ReadEmlxMessage(GMimeObject* part, std::vector<int>& partPath, const std::wstring& number,
                     const std::wstring& folder);

}  // namespace ZentrelMIMEEngineCommon
