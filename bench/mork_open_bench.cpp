// Opens a generated summary of 100,000 message rows (about 40 MB, with groups appended after the
// first write as a mail client appends them) and reads every row's typed values; reports the
// throughput and the peak memory against the file's size.
//
// Usage: mork_open_bench [rows]   (a plain program: generating the file takes longer than the read)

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

// One message row in the shape a mail client writes: dictionary atoms for the repeated texts,
// literal hex numbers for the rest.
void WriteRow(std::string& out, uint32_t key) {
  out += "[" + Hex(key) + "(^80=Subject line of message number " + std::to_string(key) +
         " about the quarterly report and more)(^81^" + Hex(0x100 + key % 50) + ")(^82=<" + std::to_string(key) +
         ".message@mail.example.org>)(^83=" + Hex(1600000000 + key) + ")(^84=" + Hex(4000 + key % 9000) +
         ")(^85=" + Hex(key % 7 ? 0x10001 : 1) + ")(^86=" + Hex(uint64_t(key) * 5000) +
         ")(^87=" + std::to_string(80 + key % 40) + ")(^88=" + Hex(0x200 + key % 30) + ")(^89=recipient" +
         std::to_string(key % 97) + "@example.net)(^8A=" + Hex(key / 3) + ")]\n";
}

std::string Generate(uint32_t rows) {
  std::string out = std::string(mork_format::kHeader) + "\n";
  out +=
      "< <(a=c)> // (f=iso-8859-1)\n  (B8=ns:msg:db:row:scope:msgs:all)(B9=ns:msg:db:table:kind:msgs)\n"
      "  (80=subject)(81=sender)(82=message-id)(83=date)(84=size)(85=flags)(86=msgOffset)\n"
      "  (87=numLines)(88=msgCharSet)(89=recipients)(8A=msgThreadId)(8B=storeToken)>\n<";
  for (uint32_t i = 0; i < 50; ++i) out += "(" + Hex(0x100 + i) + "=Sender Number " + std::to_string(i) + " <s@x.org>)";
  out += ">\n{1:^B8 {(k^B9:c)(s=9)}\n";
  const uint32_t firstWrite = rows * 9 / 10;
  for (uint32_t key = 1; key <= firstWrite; ++key) WriteRow(out, key);
  out += "}\n";
  // Later sessions append their changes as groups of a few hundred rows each.
  uint32_t group = 1;
  for (uint32_t key = firstWrite + 1; key <= rows; key += 500, ++group) {
    out += "@$${" + Hex(group) + "{@{1:^B8 {(k^B9:c)}\n";
    for (uint32_t k = key; k < key + 500 && k <= rows; ++k) WriteRow(out, k);
    out += "[" + Hex(key / 2) + "(^85=10003)]}@$$}" + Hex(group) + "}@\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rows = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const std::string path = "/tmp/mork_open_bench_" + std::to_string(::getpid()) + ".msf";
  const std::string text = Generate(rows);
  std::ofstream(path, std::ios::binary) << text;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);

  const auto start = std::chrono::steady_clock::now();
  uint64_t checksum = 0;
  size_t read = 0;
  {
    TBMork::MorkDB db(path);
    TBMork::MessageHdrTable messages(db);
    for (const auto& row : messages.GetRows()) {
      checksum += row->GetMsgKey() + row->GetMsgOffset() + row->GetSize() + row->GetDate() + row->GetFlags() +
                  row->GetOfflineMsgSize();
      checksum +=
          row->GetSubject().size() + row->GetSender().size() + row->GetMessageId().size() + row->GetStoreToken().size();
      ++read;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  std::remove(path.c_str());

  const double megabytes = double(text.size()) / 1e6;
  std::printf("rows read       %zu (checksum %llu)\n", read, static_cast<unsigned long long>(checksum));
  std::printf("file size       %.1f MB\n", megabytes);
  std::printf("open and read   %.3f s, %.1f MB/s\n", seconds, megabytes / seconds);
  // The generated text itself is held in memory too; the peak counts it.
  std::printf("peak memory     %.1f MB (%.2f x the file; %.1f MB before opening)\n", after.ru_maxrss / 1024.0,
              after.ru_maxrss * 1024.0 / double(text.size()), before.ru_maxrss / 1024.0);
  return read == rows ? 0 : 1;
}
