// Names an export gives to what it creates on disk: the export folder (told again by
// IsExportFolder, where a source holds an earlier export) and each output file (MakeUniqueFilePath), and folder and
// file names made from the names of source items (SanitizeFileName, FitFileName, MakeDatedAsciiName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ZTFileSystem {

// The longest file name the common file systems take, in bytes of its UTF-8 form.
inline constexpr size_t kMaxFileNameBytes = 255;

// The folder each export makes in the chosen folder (numbered when the name is taken), and the
// detailed log in it.
inline constexpr wchar_t kExportFolderName[] = L"Exported PST Files";
inline constexpr char kDetailedLogName[] = "Detailed Log Report.txt";

// Whether `path` is a folder that an export made: named kExportFolderName, numbered or not, and
// holding its detailed log. Such a folder inside a source is this program's output, not mail.
bool IsExportFolder(const std::string& path);

// `folder`/`base`.`extension` (no dot for an empty extension) when nothing exists at that path,
// else the first free `base` (n).`extension` for n = 1, 2, ... Any object at the path takes the
// name, a dangling symbolic link included. Throws std::filesystem::filesystem_error when the
// status of a candidate cannot be had for a reason other than its absence.
std::string MakeUniqueFilePath(const std::string& folder, const std::wstring& base, const std::wstring& extension);

// Makes a new folder `folder`/`base`, numbered as MakeUniqueFilePath numbers a taken name, and
// answers its path: a folder this call made, never one that was there (another export into the
// same folder at the same moment takes the name between the look and the making; the next free
// name is then made). Answers an empty path, with `error` set to the system's reason, when the
// folder cannot be made. `beforeMaking`, when given, runs with each name just before it is made.
std::string MakeNewFolder(const std::string& folder, const std::wstring& base, int& error,
                          const std::function<void(const std::string& path)>& beforeMaking = {});

// Makes `name` usable as one component of a path, in place: cut to its first 224 characters, then
// every control character (below 32, and values no character can have), "/", ":" and "\" become
// `replacement`. A name that is "." or ".." has each of its characters replaced too, and a name
// whose UTF-8 form is longer than kMaxFileNameBytes loses whole characters at its end until it
// fits (FitFileName).
void SanitizeFileName(std::wstring& name, wchar_t replacement);

// Cuts `name` in place to the whole characters at its start whose UTF-8 form, with
// `reservedBytes` more for what follows it in the file name (a suffix, an extension), takes at
// most kMaxFileNameBytes bytes. A value that is no character counts as the 3 bytes of U+FFFD,
// which it becomes in UTF-8.
void FitFileName(std::wstring& name, size_t reservedBytes);

// An ASCII rendering of `name` for a file name: transliterated to Latin and then to ASCII (other
// characters and controls dropped), "_" in front of a leading ".", cut to 61 characters and "..."
// when it has 65 or more, controls and "*/:<>?\~| and the double quote made "_", and trimmed of
// white space. When `time` is 1 or more, the local date and time "yyyy-MM-dd HH-mm-ss " go in
// front.
std::wstring MakeDatedAsciiName(const std::wstring& name, int64_t time);

}  // namespace ZTFileSystem
