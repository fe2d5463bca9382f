#include "Common/CommonLib/Utilities.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/TextCodecs.h"

namespace {

// Default construction seeds the engine's whole state from the operating system's entropy.
struct UuidSource {
  boost::mutex mutex;
  boost::uuids::basic_random_generator<boost::random::mt19937> generator;
};

// Created on the first successful call and never released, so that a call made while the
// process exits still finds it. Null when seeding failed; a later call tries again.
UuidSource* SharedUuidSource() {
  static boost::mutex creation;
  static UuidSource* source = nullptr;
  boost::lock_guard<boost::mutex> lock(creation);
  if (source == nullptr) {
    try {
      source = new UuidSource();
    } catch (const std::exception&) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: Utilities::GetUUID - Unable to generate seed for pseudo random generator.\n");
    }
  }
  return source;
}

template <class Char>
bool AtSignThenFullStop(const Char* text) {
  while (*text != 0 && *text != '@') ++text;
  if (*text == 0) return false;
  while (*text != 0 && *text != '.') ++text;
  return *text == '.';
}

}  // namespace

namespace Utilities {

std::string GetUUID() {
  UuidSource* source = SharedUuidSource();
  if (source == nullptr) return {};
  boost::uuids::uuid uuid;
  {
    boost::lock_guard<boost::mutex> lock(source->mutex);
    uuid = source->generator();
  }
  return boost::uuids::to_string(uuid);
}

std::string GetUUID(uint32_t seed) {
  try {
    boost::random::mt19937 engine;
    if (seed != 0) engine.seed(seed);
    boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
    return boost::uuids::to_string(generator());
  } catch (const std::exception&) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Utilities::GetUUID - Unable to generate pseudo random generator.\n");
    return std::to_string(seed);
  }
}

}  // namespace Utilities

int RetryWithDelay(const std::function<int()>& operation, boost::condition_variable& wake, int delaySeconds,
                   int retries, const std::function<bool()>& cancelled) {
  // The condition variable's wait needs a lock; nothing else shares this one.
  boost::mutex mutex;
  boost::unique_lock<boost::mutex> lock(mutex);
  for (;;) {
    const int result = operation();
    if (retries == 0 || result != kOperationResultBusy) return result;
    if (cancelled && cancelled()) return result;
    wake.wait_until(lock, boost::chrono::steady_clock::now() + boost::chrono::seconds(delaySeconds));
    if (cancelled && cancelled()) return result;
    if (retries > 0) --retries;
  }
}

bool LooksLikeEmailAddress(const wchar_t* text) { return text != nullptr && AtSignThenFullStop(text); }

bool LooksLikeEmailAddress(const char* text) { return AtSignThenFullStop(text); }

void Base64EncodeLines(const unsigned char* data, int64_t length, std::ostream& out, const char* separator) {
  constexpr int64_t kLineBytes = 57;
  for (int64_t at = 0; at < length; at += kLineBytes) {
    if (at != 0) out << separator;
    out << Base64Encode(data + at, static_cast<size_t>(std::min(kLineBytes, length - at)));
  }
}

std::ostream& QuoteFromLines(const unsigned char* data, int64_t length, bool isFinal, bool* matching,
                             std::string* pending, bool* needQuote, bool* lineEndPending, char* previous,
                             std::ostream& out) {
  // Writes the held line, with the extra ">" when it turned out to begin with "From ".
  auto writePending = [&] {
    if (*needQuote) out.put('>');
    *needQuote = false;
    out.write(pending->data(), static_cast<std::streamsize>(pending->size()));
    pending->clear();
  };
  for (int64_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    if (*lineEndPending) {
      writePending();
      out.put('\n');
      *matching = true;
      *lineEndPending = false;
    }
    const char p = *previous;
    const bool atLineStart = p == '\n' || p == '\r' || p == '>';
    switch (c) {
      case 'F':
      case '>':
        *matching = *matching && atLineStart;
        break;
      case 'r':
        *matching = *matching && p == 'F';
        break;
      case 'o':
        *matching = *matching && p == 'r';
        break;
      case 'm':
        *matching = *matching && p == 'o';
        break;
      case ' ':
        if (*matching && p == 'm') *needQuote = true;
        *matching = false;
        break;
      case '\n':
        if (p != '\r') *lineEndPending = true;
        break;
      case '\r':
        *lineEndPending = true;
        break;
      default:
        *matching = false;
        break;
    }
    if (c != '\n' && c != '\r') pending->push_back(c);
    *previous = c;
  }
  const bool holdBack = *matching && !isFinal;
  if (!holdBack && !pending->empty()) writePending();
  out.flush();
  return out;
}
