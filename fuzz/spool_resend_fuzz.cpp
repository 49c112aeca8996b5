// Spool files taken into the journal: the input is a spool directory. Its
// first byte sets the run (bit 0: the occasional scan runs while taken files
// wait to be settled; bits 1-3: files taken per tick, less one); then come
// files, each a header byte (bits 0-1: 0 a spool file ".dd8", 1 a leftover
// temporary ".dd8.tmp", 2 a set-aside ".bad", 3 another ".txt"; bits 2-7 its
// modification time in seconds), the length and characters of its name before
// the extension (hexadecimal digits and '_'; other bytes are mapped to them)
// and the length and bytes of its content. The directory is opened as at
// start, then the files are taken the way the decoding tick takes them:
// oldest, hidden, settled once stored. Checked: every file taken holds the
// code and payload it is taken with, none is taken twice (a hidden one is not
// taken again by a scan), they come oldest first; every spool file that holds
// a code and every whole leftover is taken once, every other spool file and
// leftover is set aside with its content; in the end the index is empty, no
// spool or temporary file is left, and other files are untouched.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "conversion/failure_report.h"
#include "conversion/records.h"
#include "conversion/spool_directory.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/durable_files.h"

using tessar::fuzz::Check;
using namespace tessar;

namespace {

constexpr size_t kMostFiles = 12;
constexpr size_t kMostNameLength = 9;
constexpr int kMostTicks = 64;
constexpr char kNameCharacters[] = "0123456789ABCDEF_";
constexpr const char* kExtensions[] = {".dd8", ".dd8.tmp", ".bad", ".txt"};

// A code and its payload, ordered so that they can be counted.
using Payload = std::pair<int32_t, Bytes>;

enum Kind { kSpool = 0, kLeftover = 1, kSetAside = 2, kOther = 3 };

struct FuzzFile {
  Kind kind = kSpool;
  int64_t modifiedSeconds = 0;
  Bytes content;
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes Take(size_t count) {
    count = std::min(count, size_ - at_);
    Bytes bytes(data_ + at_, data_ + at_ + count);
    at_ += count;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Bytes Content(const std::string& path) {
  Bytes bytes;
  Check(static_cast<bool>(files::ReadFile(path, bytes)), "a file in the directory cannot be read");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  fuzz::ClearScratchDirectory();
  const std::string directory = fuzz::ScratchDirectory() + "/";
  Input input(data, size);
  const uint8_t flags = input.Byte();
  const bool scanWhileHidden = (flags & 1) != 0;
  const size_t perTick = 1 + ((flags >> 1) & 7);

  // The directory's files by name; a name made twice keeps its last content.
  std::map<std::string, FuzzFile> made;
  while (input.More() && made.size() < kMostFiles) {
    const uint8_t header = input.Byte();
    FuzzFile file;
    file.kind = static_cast<Kind>(header & 3);
    file.modifiedSeconds = 1000000 + (header >> 2);
    std::string name;
    const size_t nameLength = input.Byte() % (kMostNameLength + 1);
    for (const uint8_t byte : input.Take(nameLength)) {
      const char* found = std::strchr(kNameCharacters, byte);
      name += byte != 0 && found != nullptr ? static_cast<char>(byte)
                                            : kNameCharacters[byte % (sizeof kNameCharacters - 1)];
    }
    file.content = input.Take(input.Byte());
    made[name + kExtensions[file.kind]] = std::move(file);
  }
  for (const auto& [name, file] : made) {
    const std::string path = directory + name;
    fuzz::WriteWholeFile(path,
                         {reinterpret_cast<const char*>(file.content.data()), file.content.size()});
    const timespec times[2] = {{file.modifiedSeconds, 0}, {file.modifiedSeconds, 0}};
    Check(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "cannot set a modification time");
  }

  // What must come of them: the payloads taken, and the contents set aside.
  std::multiset<Payload> toTake;
  std::multiset<Bytes> toSetAside;
  for (const auto& [name, file] : made) {
    if (file.kind == kSpool) {
      if (const auto item = ParseSpoolFile(file.content))
        toTake.emplace(item->code, item->payload);
      else
        toSetAside.insert(file.content);
    } else if (file.kind == kLeftover) {
      const auto item = ParseSpoolFile(file.content);
      if (item && IsWholeDriverSpoolFile(file.content))
        toTake.emplace(item->code, item->payload);
      else
        toSetAside.insert(file.content);
    }
  }

  platform::ManualClock clock;
  FailureReport report(clock, [](const std::string&) {});
  SpoolDirectory spool(directory, clock, report);
  spool.Open();

  std::multiset<Payload> taken;
  std::set<std::string> takenNames;
  std::optional<std::tuple<int64_t, std::string>> previous;
  for (int tick = 0; tick < kMostTicks; ++tick) {
    std::vector<SpoolFile> hidden;
    for (size_t i = 0; i < perTick; ++i) {
      std::optional<SpoolFile> file;
      try {
        file = spool.Oldest();
      } catch (const std::runtime_error&) {
        fuzz::Fail("a file the directory holds was reported unreadable");
      }
      if (!file)
        break;
      Check(file->path.compare(0, directory.size(), directory) == 0 &&
                EndsWith(file->path, kSpoolExtension),
            "a file taken that is no spool file of the directory");
      const std::string name = file->path.substr(directory.size());
      Check(takenNames.insert(name).second, "a spool file taken twice");
      Check(SpoolFileContent(file->item) == Content(file->path),
            "a spool file taken with other bytes than its content");
      const auto info = files::Stat(file->path);
      Check(info.has_value(), "a spool file taken that is not there");
      const std::tuple<int64_t, std::string> key{info->modifiedNs, name};
      Check(!previous || *previous <= key, "spool files taken out of their order");
      previous = key;
      taken.emplace(file->item.code, file->item.payload);
      spool.Hide(*file);
      hidden.push_back(std::move(*file));
    }
    if (scanWhileHidden) {
      clock.Advance(SpoolDirectory::kRescanIntervalMs);
      spool.ContinueScan();
      spool.ContinueScan();
    }
    for (const SpoolFile& file : hidden) {
      const auto names = spool.Names();
      Check(
          std::find(names.begin(), names.end(), file.path.substr(directory.size())) == names.end(),
          "a hidden spool file is back in the index");
      spool.Settle(file);
    }
    if (hidden.empty())
      break;
  }

  Check(spool.Empty(), "spool files left in the index");
  Check(taken == toTake, "the payloads taken are not those of the spool files");
  std::multiset<Bytes> setAside;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    Check(!EndsWith(name, kSpoolExtension) && !EndsWith(name, SpoolDirectory::kTemporarySuffix),
          "a spool or temporary file left in the directory");
    const auto found = made.find(name);
    if (found != made.end())
      Check(found->second.content == Content(entry.path().string()), "another file was changed");
    else if (EndsWith(name, SpoolDirectory::kSetAsideSuffix))
      setAside.insert(Content(entry.path().string()));
    else
      fuzz::Fail("a file appeared that is neither taken nor set aside");
  }
  for (const auto& [name, file] : made) {
    if (file.kind == kSetAside || file.kind == kOther)
      Check(std::filesystem::exists(directory + name), "another file was removed");
  }
  Check(setAside == toSetAside, "the files set aside are not the broken ones");
  return 0;
}
