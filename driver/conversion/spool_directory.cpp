/*
 * Keeps the spool files of one directory in an index ordered by rank, then modification time, then
 * name. order_ holds the keys and byName_ maps each name to its entry, and Add and Forget keep the
 * two in step. Open lists the directory once, Spool writes new files, and ContinueScan picks up
 * later arrivals a batch at a time. Oldest hands out the head of the index; the caller then either
 * Hides the file while its payload is handled or Settles it once it is stored elsewhere, and
 * ignored_ keeps hidden names out of scans until then.
 */
#include "conversion/spool_directory.h"

#include <cstdio>
#include <stdexcept>

namespace tessar {
namespace {

// Suffixes run from none up to "_9999", so at most 10000 names per stem are tried before a create
// or rename gives up.
constexpr int kMaxNameSuffix = 9999;
// Entries looked at per call of Oldest before it gives up until the next tick.
constexpr int kMaxEntriesPerCall = 64;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A text shorter than `start` compares unequal, since compare takes at most the rest of the text.
bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// "" for the first name, then "_0001", "_0002"...: fixed width, so names made
// at the same clock reading sort in the order they were made.
std::string NameSuffix(int index) {
  if (index == 0)
    return "";
  char text[16];
  // Index 12 gives "_0012"; kMaxNameSuffix keeps the index within four digits, so the width never
  // grows.
  std::snprintf(text, sizeof text, "_%04d", index);
  return text;
}

}  // namespace

SpoolDirectory::SpoolDirectory(std::string prefix, const platform::Clock& clock,
                               FailureReport& report)
    : prefix_(std::move(prefix)), clock_(clock), report_(report) {
  // directory_ keeps its trailing separator so that PathOf can simply append a name: "dir/name"
  // splits into "dir/" and "name", and "dir/" leaves namePrefix_ empty.
  directory_ = files::DirectoryOf(prefix_);
  namePrefix_ = prefix_.substr(directory_.size());
}

bool SpoolDirectory::Matches(const std::string& name) const {
  // Temporary names also start with namePrefix_ but fail here because they do not end in the spool
  // extension, which lets Open tell the two apart.
  return StartsWith(name, namePrefix_) && name.size() >= namePrefix_.size() + 4 &&
         EndsWith(name, kSpoolExtension);
}

bool SpoolDirectory::MatchesTemporary(const std::string& name) const {
  return StartsWith(name, namePrefix_) &&
         EndsWith(name, std::string(kSpoolExtension) + kTemporarySuffix);
}

void SpoolDirectory::Add(const std::string& name, int64_t modifiedNs) {
  // Forgetting first means a name added again with a new time is never indexed twice; a new entry
  // has rank 0, ahead of every file that Oldest moved back.
  Forget(name);
  Entry entry;
  entry.key = OrderKey{0, modifiedNs, name};
  order_.insert(entry.key);
  byName_.emplace(name, std::move(entry));
}

void SpoolDirectory::Forget(const std::string& name) {
  const auto found = byName_.find(name);
  if (found == byName_.end())
    return;
  // The key is erased from order_ before the map entry that holds it; an unknown name does
  // nothing.
  order_.erase(found->second.key);
  byName_.erase(found);
}

void SpoolDirectory::Consider(const std::string& name) {
  // Hidden names are skipped, and a file that cannot be statted is not indexed.
  if (ignored_.count(name))
    return;
  if (const auto info = files::Stat(PathOf(name)))
    Add(name, info->modifiedNs);
}

std::vector<std::string> SpoolDirectory::Names() const {
  std::vector<std::string> names;
  for (const OrderKey& key : order_)
    names.push_back(key.name);
  return names;
}

void SpoolDirectory::Open() {
  files::DirectoryReader reader(directory_);
  std::vector<std::string> names;
  // The whole listing is read in batches of 4096 until Next reports no more, and only then are the
  // names acted on.
  while (reader.Next(4096, names)) {
  }
  for (const std::string& name : names) {
    if (Matches(name))
      Consider(name);
    else if (MatchesTemporary(name))
      RecoverTemporary(name);
  }
  // The first occasional scan waits kRescanIntervalMs from this tick.
  lastScanEndTick_ = clock_.TickMs();
}

std::optional<std::string> SpoolDirectory::RenameToFree(const std::string& from,
                                                        const std::string& stem,
                                                        const std::string& extension,
                                                        std::string* reason) {
  // Names already in the index are skipped without touching the disk. The rename never replaces a
  // file, so a name taken on disk moves on to the next suffix, while any other failure ends the
  // search with its reason.
  for (int index = 0; index <= kMaxNameSuffix; ++index) {
    const std::string name = stem + NameSuffix(index) + extension;
    if (byName_.count(name))
      continue;
    const files::Status renamed = files::RenameNoReplace(from, PathOf(name));
    if (renamed)
      return name;
    if (!renamed.exists) {
      *reason = renamed.reason;
      return std::nullopt;
    }
  }
  *reason = "no free name";
  return std::nullopt;
}

void SpoolDirectory::SetAside(const std::string& name, const std::string& why) {
  // The entry leaves the index whether or not the rename works. A file that stays under its name
  // can only come back through a later scan.
  Forget(name);
  std::string reason;
  // With the whole name as the stem, "a.dd8" becomes "a.dd8.bad", or "a.dd8_0001.bad" if that name
  // is taken.
  const auto newName = RenameToFree(PathOf(name), name, kSetAsideSuffix, &reason);
  if (newName) {
    files::SyncDirectory(directory_);
    report_.Failure("spool file " + PathOf(name) + " set aside as " + *newName, why);
  } else {
    report_.Failure("spool file " + PathOf(name) + " (" + why + ") could not be set aside", reason);
  }
}

void SpoolDirectory::RecoverTemporary(const std::string& name) {
  // A temporary file is left over from a spooling cut short. Whole, it is
  // flushed and given its name; otherwise it is set aside.
  const std::string path = PathOf(name);
  files::Bytes content;
  // The content must be read, whole and flushed to disk before the rename gives it a spool name.
  if (files::ReadFile(path, content) && IsWholeDriverSpoolFile(content) && files::SyncFile(path)) {
    // Both the extension and the temporary suffix are cut off: "x.dd8.tmp" gives "x", which then
    // gets ".dd8" or a numbered suffix before it.
    const std::string stem = name.substr(0, name.size() - std::string(kSpoolExtension).size() -
                                                std::string(kTemporarySuffix).size());
    std::string reason;
    if (const auto finalName = RenameToFree(path, stem, kSpoolExtension, &reason)) {
      files::SyncDirectory(directory_);
      Consider(*finalName);
      return;
    }
    // A whole file that cannot be renamed stays as a temporary file and is not indexed.
    report_.Failure("leftover spool file " + path + " could not be completed", reason);
    return;
  }
  SetAside(name, "incomplete leftover of an interrupted spooling");
}

bool SpoolDirectory::Spool(const CodedPayload& item, const platform::LocalTime& now) {
  const std::string stem = namePrefix_ + SpoolName(now);
  const files::Bytes content = SpoolFileContent(item);
  std::string temporary;
  files::FileInfo info;
  files::Status created;
  // Creation moves to the next suffix only when the temporary name already exists; any other
  // failure ends the loop with `created` holding it.
  for (int index = 0; index <= kMaxNameSuffix; ++index) {
    temporary = stem + NameSuffix(index) + kSpoolExtension + kTemporarySuffix;
    created = files::CreateDurable(PathOf(temporary), content, &info);
    if (created || !created.exists)
      break;
  }
  if (!created) {
    report_.Failure("spool file not written, payload lost: " + PathOf(stem + kSpoolExtension),
                    created.reason);
    return false;
  }
  if (beforeRename)
    beforeRename(PathOf(temporary));
  std::string reason;
  // The final name is searched again from no suffix, so "x_0002.dd8.tmp" may become "x.dd8".
  const auto name = RenameToFree(PathOf(temporary), stem, kSpoolExtension, &reason);
  if (!name) {
    // Removing the temporary file keeps a payload already reported as lost from being recovered
    // and sent at the next start.
    files::Remove(PathOf(temporary));
    report_.Failure("spool file not written, payload lost: " + PathOf(stem + kSpoolExtension),
                    reason);
    return false;
  }
  // The rename is made durable before the file is indexed, and the index takes the modification
  // time that CreateDurable reported.
  files::SyncDirectory(directory_);
  Add(*name, info.modifiedNs);
  return true;
}

std::optional<SpoolFile> SpoolDirectory::Oldest() {
  // At most kMaxEntriesPerCall entries are dropped or set aside per call; when that limit runs
  // out, the call returns none and the next call goes on.
  for (int looked = 0; looked < kMaxEntriesPerCall && !order_.empty(); ++looked) {
    const std::string name = order_.begin()->name;
    Entry& entry = byName_.at(name);
    const uint32_t now = clock_.TickMs();
    // Held entries lie behind all others, so the first one held means all are.
    if (entry.held && platform::TickElapsed(now, entry.heldSinceTick) < kUnreadableHoldMs)
      return std::nullopt;
    files::Bytes content;
    const files::Status read = files::ReadFile(PathOf(name), content);
    if (read.missing) {
      Forget(name);
      continue;
    }
    if (!read) {
      // The key is erased and reinserted because a set's keys cannot change in place. The next
      // rank sorts the file after every rank-0 entry and every file moved earlier (the first
      // failure gets rank 1, the second rank 2), and the exception comes only once the index is
      // consistent.
      order_.erase(entry.key);
      entry.key.rank = nextRank_++;
      order_.insert(entry.key);
      entry.held = true;
      entry.heldSinceTick = now;
      throw std::runtime_error("Cannot read spool file " + PathOf(name) + ": " + read.reason);
    }
    auto item = ParseSpoolFile(content);
    if (!item) {
      SetAside(name, "shorter than 4 bytes");
      continue;
    }
    // A held file that now reads loses its hold but keeps its rank, so it stays behind the rank-0
    // entries.
    entry.held = false;
    return SpoolFile{PathOf(name), std::move(*item)};
  }
  return std::nullopt;
}

void SpoolDirectory::Hide(const SpoolFile& file) {
  // Cutting directory_ off the path undoes PathOf. ignored_ keeps Consider from adding the name
  // again during scans.
  const std::string name = file.path.substr(directory_.size());
  Forget(name);
  ignored_.insert(name);
}

void SpoolDirectory::Settle(const SpoolFile& file) {
  const std::string name = file.path.substr(directory_.size());
  Forget(name);
  const files::Status removed = files::Remove(file.path);
  // A file that is already gone counts as removed.
  if (!removed && !removed.missing)
    SetAside(name, "taken into the journal, but it cannot be deleted: " + removed.reason);
  // One that stays under its name (it could not be set aside either) stays
  // out of the index, so that it is never sent again in a loop.
  if (!files::Stat(file.path))
    ignored_.erase(name);
}

// A scan starts only kRescanIntervalMs after the last one ended. Names already indexed are
// skipped, so Add never resets their rank or hold.
void SpoolDirectory::ContinueScan() {
  const uint32_t now = clock_.TickMs();
  if (!scan_) {
    if (platform::TickElapsed(now, lastScanEndTick_) < kRescanIntervalMs)
      return;
    scan_ = std::make_unique<files::DirectoryReader>(directory_);
  }
  std::vector<std::string> names;
  const bool more = scan_->Next(kScanBatch, names);
  for (const std::string& name : names) {
    if (Matches(name) && !byName_.count(name))
      Consider(name);
  }
  if (!more) {
    scan_.reset();
    // The end tick is the one read at the start of this final batch.
    lastScanEndTick_ = now;
  }
}

}  // namespace tessar
