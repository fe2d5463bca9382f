// The data objects: every byte source and sink of the engine implements this small family of
// interfaces. ZTLockable is a virtual base of every interface and ZTDataSeekable a virtual base
// of both the readable and the writable side, so a read-write object has one lock and one position.
//
// Conventions every implementation keeps:
//  - GetSize is the total number of bytes the object holds (a filter may answer 0 or all ones
//    when it cannot tell).
//  - Read copies at most `count` bytes from the position, advances by the number copied and
//    returns it; 0 means the end of the data or a failure. A short count means the end was reached.
//  - Write writes at most `count` bytes at the position, advances and returns the number written.
//  - Seek takes whence 0 (from the start), 1 (from the position) or 2 (from GetSize()) and
//    returns the position reached.
//  - No data operation locks: callers hold the object's lock through a ZTDataLock around every
//    sequence of calls that must not interleave with another thread's.
//  - Trouble is reported through results and the diagnostic channel, never by exceptions.
//
// Errors in the common library, of which these interfaces are the centre: an operation answers
// what went wrong as its result (a count, a bool, an empty value, SQLite's result code for the
// SQLite helpers) and, where its caller cannot tell why from that, writes the cause to the
// diagnostic channel (DiagnosticLog.h) with the system's or the library's own text. Exceptions
// are kept for what has no result to carry it: std::runtime_error when a converter, a decoder or
// a filter cannot be set up (ICU or zstd refuse) or a compressed stream of the application's own
// is corrupt, std::filesystem::filesystem_error when the status of a path cannot be asked, and
// std::bad_alloc, which passes through everything. Nothing here catches what it cannot answer;
// the run loop's thread is the one place that catches everything (ThreadRunLoop.h).
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

class ZTLockable {
 public:
  virtual ~ZTLockable() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

class ZTDataStreamIn : public virtual ZTLockable {
 public:
  virtual uint64_t GetSize() = 0;
  virtual size_t Read(void* buffer, size_t count) = 0;
};

class ZTDataSeekable : public virtual ZTLockable {
 public:
  virtual int64_t Seek(int64_t offset, int whence) = 0;
};

class ZTDataReadable : public ZTDataStreamIn, public virtual ZTDataSeekable {};

class ZTDataStreamOut : public virtual ZTLockable {
 public:
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual bool Flush() = 0;
};

class ZTDataWritable : public ZTDataStreamOut, public virtual ZTDataSeekable {};

class ZTDataReadWrite : public ZTDataReadable, public ZTDataWritable {};

class ZTResetable : public virtual ZTLockable {
 public:
  // Releases what the object holds open and returns it to position 0.
  virtual void Reset() = 0;
};

// Size reported by an object that cannot tell how many bytes it holds.
inline constexpr uint64_t kUnknownDataSize = ~uint64_t{0};

// The target of Seek(offset, whence) for an object at `position` holding `length` bytes; empty
// for a whence other than 0, 1 and 2, whose handling each object specifies.
inline std::optional<int64_t> ZTSeekTarget(int64_t offset, int whence, int64_t position, int64_t length) {
  switch (whence) {
    case 0:
      return offset;
    case 1:
      return position + offset;
    case 2:
      return length + offset;
    default:
      return std::nullopt;
  }
}

template <class T>
class ZTDataLock;

// The lock token: locks the object on construction and unlocks it on destruction. Holders share
// one token, so an object is unlocked exactly once, when its last holder goes.
template <>
class ZTDataLock<ZTLockable> {
 public:
  explicit ZTDataLock(boost::shared_ptr<ZTLockable> object) : object_(std::move(object)) { object_->Lock(); }
  ~ZTDataLock() { object_->Unlock(); }
  ZTDataLock(const ZTDataLock&) = delete;
  ZTDataLock& operator=(const ZTDataLock&) = delete;

 private:
  boost::shared_ptr<ZTLockable> object_;
};

// Holds an object locked for its own lifetime and its copies' and casts'. A thread that holds an
// object must copy or cast its holder rather than construct a second one: the lock is not recursive.
template <class T>
class ZTDataLock {
 public:
  ZTDataLock() = default;

  // REQUIRES: object is not empty. Blocks until the object's lock is had.
  explicit ZTDataLock(boost::shared_ptr<T> object)
      : lock(boost::make_shared<ZTDataLock<ZTLockable>>(boost::shared_ptr<ZTLockable>(object, object.get()))),
        data(std::move(object)) {}

  // A holder over the same token, seeing the object as a U; empty when this holder is empty or
  // the object is not a U.
  template <class U>
  ZTDataLock<U> Cast() const {
    ZTDataLock<U> result;
    if (!data) return result;
    boost::shared_ptr<U> converted = boost::dynamic_pointer_cast<U>(data);
    if (!converted) return result;
    result.lock = lock;
    result.data = std::move(converted);
    return result;
  }

  explicit operator bool() const { return static_cast<bool>(data); }

  // Each operation keeps a reference to the object for the duration of the call and never locks.
  size_t Read(void* buffer, size_t count) const { return Pin()->Read(buffer, count); }
  size_t Write(const void* buffer, size_t count) const { return Pin()->Write(buffer, count); }
  int64_t Seek(int64_t offset, int whence) const { return Pin()->Seek(offset, whence); }
  bool Flush() const { return Pin()->Flush(); }
  void Reset() const { Pin()->Reset(); }
  uint64_t GetSize() const { return Pin()->GetSize(); }

  boost::shared_ptr<ZTDataLock<ZTLockable>> lock;
  boost::shared_ptr<T> data;

 private:
  boost::shared_ptr<T> Pin() const { return data; }
};

// A shared pointer that refers to `object` without owning it, for locking an object the caller
// holds by reference for the duration of a call.
template <class T>
boost::shared_ptr<T> ZTUnownedPointer(T& object) {
  return boost::shared_ptr<T>(&object, [](T*) {});
}
