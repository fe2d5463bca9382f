// Opens a generated summary of 100,000 message rows (about 40 MB, with groups appended after the
// first write as a mail client appends them) and reads every row's typed values; reports the
// throughput (the time of each phase too) and the peak memory of the process (which holds little
// else) against the file's size, and the throughput against the goal of at least 100 MB/s.
//
// With "groups" the same rows are written instead as 200,000 transaction groups after a plain first
// write of their texts, as a client that commits each change at once writes them: each group adds a
// row or changes the flags of one already there; with "plain" the same rows and changes are written
// in one table. The two figures show what a group costs beyond its rows.
//
// Usage: mork_open_bench [rows] [groups|plain]   (a plain program: generating the file takes longer
// than the read)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mork/MorkTables.h"
#include "mork/mork_format.h"

namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(value));
  return text;
}

// Appends its pieces to `out`.
template <class... Pieces>
void Append(std::string& out, const Pieces&... pieces) {
  ((out += pieces), ...);
}

// The value dict of one message's texts, in the shape a mail client writes before the rows that
// use them: subject, sender, recipients, copies, message id and references as atoms (id 0x1000 and
// on, eight per message).
void WriteMessageAtoms(std::string& out, uint32_t key) {
  const std::string n = std::to_string(key);
  const uint64_t base = 0x1000 + uint64_t(key) * 8;
  Append(out, "<(", Hex(base), "=Re: Quarterly report ", n, ")(", Hex(base + 1), "=Sender ", std::to_string(key % 50),
         " <sender", std::to_string(key % 50), "@example.org>)\n  (", Hex(base + 2), "=recipient",
         std::to_string(key % 97), "@example.net, Other <other", std::to_string(key % 31), "@example.com>)(",
         Hex(base + 3), "=copy", std::to_string(key % 13), "@example.com)\n  (", Hex(base + 4), "=", n,
         ".msg@mail.example.org)(", Hex(base + 5), "=<", std::to_string(key / 2), ".msg@mail.example.org>)>\n");
}

// One message row: its texts by atom id, its numbers as literal hex, as a mail client writes them.
void WriteRow(std::string& out, uint32_t key) {
  const uint64_t base = 0x1000 + uint64_t(key) * 8;
  Append(out, "[", Hex(key), "(^80^", Hex(base), ")(^81^", Hex(base + 1), ")(^82^", Hex(base + 4),
         ")(^83=", Hex(1600000000 + key), ")(^84=", Hex(4000 + key % 9000), ")(^85=", Hex(key % 7 ? 0x10001 : 1),
         ")\n  (^86=", Hex(uint64_t(key) * 5000), ")(^87=", Hex(80 + key % 40), ")(^88=UTF-8)(^89^", Hex(base + 2),
         ")(^8A=", Hex(key / 3), ")(^8C^", Hex(base + 3), ")\n  (^8D=", Hex(4100 + key % 9000), ")(^8E^", Hex(base + 5),
         ")(^8F=", Hex(key / 3 + 1), ")(^90=0)]\n");
}

// A summary file being written: begun with the header line and the dict of scopes and column names,
// its text gathered in `out` and written out a megabyte at a time.
struct SummaryFile {
  explicit SummaryFile(const std::string& path) : file(path, std::ios::binary) {
    out = std::string(mork_format::kHeader) +
          "\n< <(a=c)> // (f=iso-8859-1)\n  (B8=ns:msg:db:row:scope:msgs:all)(B9=ns:msg:db:table:kind:msgs)\n"
          "  (80=subject)(81=sender)(82=message-id)(83=date)(84=size)(85=flags)(86=msgOffset)\n"
          "  (87=numLines)(88=msgCharSet)(89=recipients)(8A=msgThreadId)(8B=storeToken)(8C=ccList)\n"
          "  (8D=offlineMsgSize)(8E=references)(8F=threadParent)(90=priority)>\n";
  }
  void Flush() {
    file << out;
    size += out.size();
    out.clear();
  }
  void FlushIfBig() {
    if (out.size() > (1u << 20)) Flush();
  }
  // Writes what is left; returns the file's size.
  size_t Finish() {
    Flush();
    return size;
  }

  std::ofstream file;
  std::string out;
  size_t size = 0;
};

// A summary of `rows` messages written to `path`: nine tenths in the first write, the rest in groups
// of 500 appended after it, each with the dict of its texts, and with a flag change of an older row.
// Returns the file's size.
size_t Generate(const std::string& path, uint32_t rows) {
  SummaryFile summary(path);
  std::string& out = summary.out;
  const uint32_t firstWrite = rows * 9 / 10;
  for (uint32_t key = 1; key <= firstWrite; ++key) {
    WriteMessageAtoms(out, key);
    summary.FlushIfBig();
  }
  out += "{1:^B8 {(k^B9:c)(s=9)}\n";
  for (uint32_t key = 1; key <= firstWrite; ++key) {
    WriteRow(out, key);
    summary.FlushIfBig();
  }
  out += "}\n";
  uint32_t group = 1;
  for (uint32_t key = firstWrite + 1; key <= rows; key += 500, ++group) {
    Append(out, "@$${", Hex(group), "{@\n");
    for (uint32_t k = key; k < key + 500 && k <= rows; ++k) WriteMessageAtoms(out, k);
    out += "{1:^B8 {(k^B9:c)}\n";
    for (uint32_t k = key; k < key + 500 && k <= rows; ++k) WriteRow(out, k);
    Append(out, "[", Hex(key / 2), "(^85=10003)]}\n@$$}", Hex(group), "}@\n");
    summary.Flush();
  }
  return summary.Finish();
}

// The number of groups of the "groups" layout: each adds one row or changes one.
constexpr uint32_t kOneRowGroups = 200000;

// The rows' texts in one dict, then the rows as `kOneRowGroups` groups of one row each (`grouped`)
// or the same rows in one table: first each row added, then as many flag changes of rows already
// there as it takes to reach `kOneRowGroups` items. Returns the file's size.
size_t GenerateOneRowGroups(const std::string& path, uint32_t rows, bool grouped) {
  SummaryFile summary(path);
  std::string& out = summary.out;
  for (uint32_t key = 1; key <= rows; ++key) {
    WriteMessageAtoms(out, key);
    summary.FlushIfBig();
  }
  out += "{1:^B8 {(k^B9:c)(s=9)}}\n";
  const uint32_t items = rows > kOneRowGroups ? rows : kOneRowGroups;
  if (!grouped) out += "{1:^B8 {(k^B9:c)}\n";
  for (uint32_t item = 1; item <= items; ++item) {
    if (grouped) Append(out, "@$${", Hex(item), "{@\n{1:^B8 {(k^B9:c)}\n");
    if (item <= rows) {
      WriteRow(out, item);
    } else {
      Append(out, "[", Hex(1 + item % rows), "(^85=", Hex(0x10003 + item % 2), ")]\n");
    }
    if (grouped) Append(out, "}\n@$$}", Hex(item), "}@\n");
    summary.FlushIfBig();
  }
  if (!grouped) out += "}\n";
  return summary.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rows = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const std::string path = "/tmp/mork_open_bench_" + std::to_string(::getpid()) + ".msf";
  const std::string layout = argc > 2 ? argv[2] : "";
  const size_t size = layout.empty() ? Generate(path, rows) : GenerateOneRowGroups(path, rows, layout == "groups");
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Clock::time_point opened, listed, done;
  uint64_t checksum = 0;
  size_t read = 0;
  {
    TBMork::MorkDB db(std::fopen(path.c_str(), "rb"), path);
    opened = Clock::now();
    TBMork::MessageHdrTable messages(db);
    auto& listing = messages.GetRows();
    listed = Clock::now();
    for (const auto& row : listing) {
      checksum += row->GetMsgKey() + row->GetMsgOffset() + row->GetSize() + row->GetDate() + row->GetFlags() +
                  row->GetOfflineMsgSize();
      checksum +=
          row->GetSubject().size() + row->GetSender().size() + row->GetMessageId().size() + row->GetStoreToken().size();
      ++read;
    }
    done = Clock::now();
  }
  const auto end = Clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  std::remove(path.c_str());

  // The processor time too: on a shared machine the wall time also counts the waits for a processor.
  auto cpu = [](const struct rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpuSeconds = cpu(after) - cpu(before);
  const double megabytes = double(size) / 1e6;
  std::printf("rows read       %zu (checksum %llu)\n", read, static_cast<unsigned long long>(checksum));
  std::printf("file size       %.1f MB\n", megabytes);
  std::printf("open and read   %.3f s, %.1f MB/s (processor time %.3f s, %.1f MB/s; %ld page faults)\n", seconds,
              megabytes / seconds, cpuSeconds, megabytes / cpuSeconds, after.ru_minflt - before.ru_minflt);
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::printf("phases          parse %.0f ms, row handles %.0f ms, values %.0f ms, closing %.0f ms\n",
              ms(start, opened), ms(opened, listed), ms(listed, done), ms(done, end));
  std::printf("peak memory     %.1f MB (%.2f x the file; %.1f MB before opening)\n", after.ru_maxrss / 1024.0,
              after.ru_maxrss * 1024.0 / double(size), before.ru_maxrss / 1024.0);
  // The goal holds for every run on a machine with other work on it: run this a few times.
  constexpr double kGoalMegabytesPerSecond = 100;
  std::printf("goal            >= %.0f MB/s in every run: %.1f MB/s, %s\n", kGoalMegabytesPerSecond,
              megabytes / seconds, megabytes / seconds >= kGoalMegabytesPerSecond ? "met" : "NOT MET");
  return read == rows ? 0 : 1;
}
