// Test support: a conversion run over a committed PST file once for each read it makes, that read
// failing: refused by the disk (io_error with EIO, as a failing disk reports it), or over bytes
// that are not what was written (the first byte of that page or block changed, at this and every
// later read of it, so that it fails its check as a damaged file does). Tells what each run gave
// back, so that a test can require that no fault is passed over in silence.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pst/ndb/db_context.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/file.h"
#include "pst/ndb/io_error.h"

namespace converters_testing {

enum class ReadFault { kUnreadable, kDamaged };

// A file opened read-only whose read number `faultAt` (from 1, counted once the database is open)
// fails as `fault` says.
class FaultyReadFile : public pstcore::file {
 public:
  FaultyReadFile(const std::string& path, ReadFault fault) : pstcore::file(path, true), fault_(fault) {}

  size_t read(std::vector<uint8_t>& buffer, uint64_t offset) override {
    if (++reads == faultAt && fault_ == ReadFault::kUnreadable) throw pstcore::io_error("fread", path(), EIO);
    const size_t got = pstcore::file::read(buffer, offset);
    if (reads == faultAt) damaged_ = offset;
    // The first byte is data of every page and block (padding could be passed over unread).
    if (damaged_ == offset && got > 0) buffer[0] ^= 0x5A;
    return got;
  }

  int reads = 0;
  int faultAt = 0;

 private:
  ReadFault fault_;
  std::optional<uint64_t> damaged_;
};

// What one run gave back.
struct RunOutcome {
  enum Kind { kReturned, kIOError, kLibraryRefused, kOther } kind = kReturned;
  int result = 0;  // for kReturned
  std::string what;
};

// Runs `run` over the file at `path`, opened again for each run: first with no fault, then once
// for every read the clean run made, with that read failing. The first outcome is the clean run's.
inline std::vector<RunOutcome> RunWithEachReadFailing(
    const std::string& path, ReadFault fault,
    const std::function<int(const boost::shared_ptr<pstcore::db_context>&)>& run) {
  std::vector<RunOutcome> outcomes;
  int reads = 0;
  for (int faultAt = 0; faultAt == 0 || faultAt <= reads; ++faultAt) {
    const auto file = boost::make_shared<FaultyReadFile>(path, fault);
    const boost::shared_ptr<pstcore::db_context> db = pstcore::open_database(file);
    file->reads = 0;
    file->faultAt = faultAt;
    RunOutcome outcome;
    try {
      outcome.result = run(db);
    } catch (const pstcore::io_error& e) {
      outcome = {RunOutcome::kIOError, 0, e.what()};
    } catch (const pstcore::pst_error& e) {
      outcome = {RunOutcome::kLibraryRefused, 0, e.what()};
    } catch (const std::exception& e) {
      outcome = {RunOutcome::kOther, 0, e.what()};
    }
    if (faultAt == 0) reads = file->reads;
    outcomes.push_back(outcome);
  }
  return outcomes;
}

// Requires of the outcomes of RunWithEachReadFailing that the clean run returned and that every
// faulty run failed with the fault's own error: io_error for an unreadable file, one of the
// library's refusals for a damaged one.
inline void ExpectEveryFaultFails(const std::vector<RunOutcome>& outcomes, ReadFault fault) {
  ASSERT_GT(outcomes.size(), 10u);
  EXPECT_EQ(outcomes[0].kind, RunOutcome::kReturned) << outcomes[0].what;
  const RunOutcome::Kind expected =
      fault == ReadFault::kUnreadable ? RunOutcome::kIOError : RunOutcome::kLibraryRefused;
  for (size_t read = 1; read < outcomes.size(); ++read) {
    EXPECT_EQ(outcomes[read].kind, expected) << "read " << read << ": " << outcomes[read].what;
  }
}

}  // namespace converters_testing
