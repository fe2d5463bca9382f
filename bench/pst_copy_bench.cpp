// A PST or OST file copied item by item into new PST files, as an export with such a file as its
// source does, side by side with `readpst -j 0` writing the same file out. Two files are made
// (each in a child process, so that it leaves no trace in this process's memory): a generated
// mailbox exported into PST, and a file shaped as an Exchange OST is, whose items carry many named
// properties (a hundred each, numeric and string names, of a map of some two thousand) besides
// their recipients and bodies. Each file is copied and written out by readpst in turns; prints the
// median time of each, its spread (the fastest and the slowest run), and the ratio of the medians.
//
//   pst_copy_bench <work folder> [items] [runs]      (5000 items and 5 runs by default)
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target pst_copy_bench
#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/StringConversion.h"
#include "bench/BenchSupport.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/subfolder.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using bench_support::Clock;
using bench_support::Collect;
using bench_support::Seconds;
using pstcore::prop_tag;

using bench_support::kAttachmentBytes;
using bench_support::kBodyBytes;

// Exports the folders of `store` into a new export folder in `chosen`; the result.
PSTExportResult ExportStore(const boost::shared_ptr<AssetStoreBase>& store, const fs::path& chosen) {
  PSTExportRequest request;
  request.chosenFolder = chosen.string();
  fs::create_directories(chosen);
  Collect(store->GetRootFolder(), request.folders);
  return RunPSTExport(request, nullptr, nullptr);
}

// Property sets of the named properties an Exchange item carries.
constexpr pstcore::guid kSets[] = {
    {{0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},  // Common
    {{0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},  // Appointment
    {{0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},  // Address
    {{0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10, 0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}},  // Meeting
};
constexpr pstcore::guid kInternetHeaders{
    {0x86, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr size_t kNumericNames = 1600;
constexpr size_t kStringNames = 400;
constexpr size_t kNamedPerItem = 100;

// A file of `items` items shaped as an Exchange OST: mail and appointments in three folders, each
// item with 100 named properties drawn from a map of 2000 (numeric and string names), its
// recipients, a body and, for every tenth, an attachment.
bool GenerateOSTShapedPST(const fs::path& pst, uint64_t items) {
  const auto store = boost::make_shared<PSTAssetStore>(pst.string(), L"Exchange", nullptr, 0, kInMemoryStateDatabase);
  if (store->Open({}, {}, {}, {}, true, 0, {}, {}) != kOperationSucceeded) return false;
  const boost::shared_ptr<pstcore::pst> file = store->GetPSTFile();
  pstcore::name_id_map& map = file->get_name_map();
  std::vector<prop_tag> named;
  for (size_t i = 0; i < kNumericNames; ++i) {
    const pstcore::prop_id id =
        pstcore::GetOrCreateNamedPropById(map, kSets[i % 4], 0x8000 + static_cast<uint32_t>(i), true);
    named.push_back(pstcore::make_prop_tag(id, i % 3 == 0 ? 0x001F : i % 3 == 1 ? 0x0003 : 0x0040));
  }
  for (size_t i = 0; i < kStringNames; ++i) {
    const pstcore::prop_id id =
        pstcore::GetOrCreateNamedPropByName(map, kInternetHeaders, L"x-exchange-header-" + std::to_wstring(i), true);
    named.push_back(pstcore::make_prop_tag(id, 0x001F));
  }
  map.save();

  std::vector<boost::shared_ptr<pstcore::folder>> folders;
  for (const auto& [name, type] : {std::pair<const wchar_t*, AssetFolderType>{L"Inbox", kFolderMail},
                                   {L"Sent Items", kFolderMail},
                                   {L"Calendar", kFolderCalendar}}) {
    boost::shared_ptr<IAssetFolderMutable> made;
    store->GetRootFolderMutable()->CreateSubFolder(name, type, "", nullptr, nullptr, made);
    folders.push_back(boost::dynamic_pointer_cast<PSTAssetFolder>(made)->GetPSTFolder());
  }
  const std::wstring body(kBodyBytes / 2, L'x');
  for (uint64_t n = 0; n < items; ++n) {
    const boost::shared_ptr<pstcore::folder>& folder = folders[n % folders.size()];
    const bool appointment = n % folders.size() == 2;
    const auto m = pstcore::CreatePSTMessage(folder, appointment ? L"IPM.Appointment" : L"IPM.Note",
                                             pstcore::message_commit::by_caller);
    m->write_prop(0x0037001F, L"Item " + std::to_wstring(n));
    m->write_prop(0x1000001F, body);
    m->write_prop(0x0C1A001F, std::wstring(L"Some Sender"));
    m->write_prop(0x00390040, int64_t{1700000000} + static_cast<int64_t>(n) * 60);
    for (size_t k = 0; k < kNamedPerItem; ++k) {
      const prop_tag tag = named[(n * 37 + k * 19) % named.size()];
      switch (pstcore::get_tag_type(tag)) {
        case 0x0003:
          m->write_prop(tag, static_cast<int32_t>(n + k));
          break;
        case 0x0040:
          m->write_prop(tag, int64_t{1700000000} + static_cast<int64_t>(k));
          break;
        default:
          m->write_prop(tag, L"value " + std::to_wstring(k));
          break;
      }
    }
    pstcore::table& recipients = m->get_recipient_table();
    for (const prop_tag tag : {0x0C150003u, 0x3001001Fu, 0x3002001Fu, 0x3003001Fu}) {
      if (!recipients->has_column(tag)) recipients->add_column(tag);
    }
    for (uint32_t r = 0; r < 3; ++r) {
      const uint64_t row = recipients->add_row(r + 1);
      recipients->set_cell_value(row, 0x0C150003, 1 + r % 2);
      recipients->write_cell(row, 0x3001001F,
                             ZentrelStringUtilities::WStringToUTF16LEBytes(L"Person " + std::to_wstring(r)));
      recipients->write_cell(row, 0x3002001F, ZentrelStringUtilities::WStringToUTF16LEBytes(L"SMTP"));
      recipients->write_cell(
          row, 0x3003001F, ZentrelStringUtilities::WStringToUTF16LEBytes(L"p" + std::to_wstring(r) + L"@example.com"));
    }
    if (n % 10 == 0) {
      pstcore::WritePSTAttachment(*m, L"file.bin", L"", L"", L"file.bin", L"file.bin", L"application/octet-stream",
                                  std::vector<uint8_t>(kAttachmentBytes, static_cast<uint8_t>(n)), L"", false);
    }
    pstcore::WriteEmbeddedMessageObjects(*m);
    if (n % 500 == 499) {
      for (const auto& f : folders) pstcore::save_folder(*f);
      FlushOutputFile(*file);
    }
  }
  for (const auto& f : folders) pstcore::save_folder(*f);
  FlushOutputFile(*file);
  store->Close({}, {});
  return true;
}

// The copy through the PST source store, as an export with the file as its source; its seconds,
// or a negative number when it did not copy every item.
double Copy(const fs::path& pst, const fs::path& out) {
  fs::remove_all(out);
  const Clock::time_point start = Clock::now();
  const auto store = boost::make_shared<PSTAssetStore>(pst.string(), L"", nullptr, 0, kInMemoryStateDatabase);
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return -1;
  const PSTExportResult result = ExportStore(store, out);
  store->Close({}, {});
  const double seconds = Seconds(start);
  if (result.outcome.code != kOperationSucceeded || result.outcome.failedCount != 0) {
    std::fprintf(stderr, "the copy of %s ended with %u, %lld failed\n", pst.c_str(), result.outcome.code,
                 static_cast<long long>(result.outcome.failedCount));
    return -1;
  }
  return seconds;
}

double Readpst(const fs::path& pst, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  const Clock::time_point start = Clock::now();
  const int status = std::system(("readpst -j 0 -q -o '" + out.string() + "' '" + pst.string() + "'").c_str());
  const double seconds = Seconds(start);
  return status == 0 ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Copies the file and lets readpst write it out, `runs` times each in turns; prints the figures.
// False when a run failed.
bool Compare(const std::string& what, const fs::path& pst, const fs::path& work, int runs) {
  bench_support::Warm(pst);
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int run = 0; run < runs; ++run) {
    const double copy = Copy(pst, work / "copy");
    const double readpst = Readpst(pst, work / "readpst");
    if (copy < 0 || readpst < 0) return false;
    ours.push_back(copy);
    theirs.push_back(readpst);
  }
  fs::remove_all(work / "copy");
  fs::remove_all(work / "readpst");
  const auto [oursMin, oursMax] = std::minmax_element(ours.begin(), ours.end());
  const auto [theirsMin, theirsMax] = std::minmax_element(theirs.begin(), theirs.end());
  std::printf("%s (%.1f MB), %d runs each:\n", what.c_str(), fs::file_size(pst) / 1048576.0, runs);
  std::printf("  copy into PST:  median %.3f s (%.3f to %.3f)\n", Median(ours), *oursMin, *oursMax);
  std::printf("  readpst -j 0:   median %.3f s (%.3f to %.3f)\n", Median(theirs), *theirsMin, *theirsMax);
  std::printf("  copy / readpst: %.2f (goal <= 1)\n", Median(ours) / Median(theirs));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: pst_copy_bench <work folder> [items] [runs]\n");
    return 2;
  }
  InitializeGMime();
  const fs::path work = fs::absolute(argv[1]);
  const uint64_t items = argc >= 3 ? std::stoull(argv[2]) : 5000;
  const int runs = argc >= 4 ? std::stoi(argv[3]) : 5;
  fs::create_directories(work);
  if (std::system("command -v readpst >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "readpst is not installed: nothing to compare with\n");
    return 1;
  }
  const fs::path mail = work / ("mail-" + std::to_string(items) + ".pst");
  const fs::path ostShaped = work / ("ost-shaped-" + std::to_string(items) + ".pst");
  if (!fs::exists(mail) && !bench_support::GenerateMailPST(work, mail, items)) {
    std::fprintf(stderr, "could not generate %s\n", mail.c_str());
    return 1;
  }
  if (!fs::exists(ostShaped) && !bench_support::InChild([&] { return GenerateOSTShapedPST(ostShaped, items); })) {
    std::fprintf(stderr, "could not generate %s\n", ostShaped.c_str());
    return 1;
  }
  const bool mailDone = Compare("generated mail PST", mail, work, runs);
  const bool ostDone = Compare("OST-shaped file, 100 named properties an item", ostShaped, work, runs);
  return mailDone && ostDone ? 0 : 1;
}
