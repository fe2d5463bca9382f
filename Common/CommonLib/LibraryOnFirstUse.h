// A shared library opened when the program first needs it rather than linked: the libraries a
// program links are all loaded and relocated at every start, also by a run that never calls them.
// The program keeps the functions it calls in pointers resolved here.
#pragma once

namespace ZentrelCommon {

class LibraryOnFirstUse {
 public:
  // Opens `soname`, whose symbols are then looked up in it and in what it needs, never in the
  // program. When it cannot be opened the diagnostic channel says why. The library stays open
  // for the rest of the run, also when this object is gone: what it made may live to the end.
  explicit LibraryOnFirstUse(const char* soname);
  LibraryOnFirstUse(const LibraryOnFirstUse&) = delete;
  LibraryOnFirstUse& operator=(const LibraryOnFirstUse&) = delete;

  bool Opened() const { return handle_ != nullptr; }
  // Sets `pointer` to the library's function or variable `name`: false, the diagnostic channel
  // naming the missing symbol, when the library lacks it, and false when it was not opened.
  template <class P>
  bool Resolve(const char* name, P& pointer) {
    pointer = reinterpret_cast<P>(Symbol(name));
    return pointer != nullptr;
  }

 private:
  void* Symbol(const char* name);

  const char* soname_;
  void* handle_;
};

}  // namespace ZentrelCommon
