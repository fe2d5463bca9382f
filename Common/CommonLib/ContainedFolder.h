// The folder a user chose as a source, beyond which nothing is read: the one test, for every
// source, of whether a path built from outside data (a file's text, an index row, a folder listing,
// a symbolic link) leads into it. A path is decided on once its links are resolved as the system
// would follow them, and paths of any length are resolved (one folder at a time, relative to the
// folder before: the *at calls).
#pragma once

#include <string>

namespace ZTFileSystem {

// `path` made absolute (a relative one from the working folder) with every symbolic link resolved
// and "." and ".." taken as the system takes them; a part that does not exist is kept as written,
// normalised. 0, with the result in `resolved`; else the errno of the part that could not be
// resolved (ELOOP for a loop of links, EACCES for a folder that may not be searched, ENOTDIR for a
// path that goes on below a file ...).
int ResolvePath(const std::string& path, std::string& resolved);

// Whether the absolute, normal path `path` is `folder` or lies below it, compared element by
// element (neither ends with "/" unless it is "/").
bool IsSameOrBelow(const std::string& path, const std::string& folder);

enum class PathPlace {
  kInside,      // the path, its links resolved, is the folder or lies below it
  kOutside,     // it leads elsewhere
  kUnresolved,  // it cannot be resolved (the error says why); nothing is read through it
};

class ContainedFolder {
 public:
  // A folder that holds nothing: every path lies outside it.
  ContainedFolder() = default;
  // The folder at `folder`, resolved now.
  explicit ContainedFolder(const std::string& folder);

  // The folder with its links resolved; empty when it could not be resolved.
  const std::string& Resolved() const { return resolved_; }

  struct Located {
    PathPlace place = PathPlace::kUnresolved;
    // The path resolved (empty when it could not be).
    std::string resolved;
    // For kUnresolved, the errno of the part that could not be resolved.
    int error = 0;
  };
  // Where `path` (absolute, or relative to the working folder) leads.
  Located Locate(const std::string& path) const;
  // Whether `path` leads into the folder.
  bool Holds(const std::string& path) const { return Locate(path).place == PathPlace::kInside; }

  // The sentence of the log for a path that is not taken: "it leads out of the chosen folder", or,
  // for an unresolved one, why it cannot be followed ("path too long", "a loop of links" ...).
  static std::string Reason(const Located& located);

 private:
  std::string resolved_;
};

}  // namespace ZTFileSystem
