/*
 * Keeps the journal file and the in-memory state rebuilt from it. Open replays the file into the
 * undecoded queue and the id counters; then callers append encoded records to pending_ under
 * mutex_, each append advancing appendedLsn_ by its byte count. WaitDurable and Sync move the
 * pending bytes to the file through FlushLocked, which writes and syncs with the lock released and
 * then raises durableLsn_; syncing_ lets only one flush run at a time. Outstanding events are
 * tracked by id and tied to the server's packet sequence numbers until they are confirmed or
 * abandoned. Compact rewrites the live state into a new file that replaces the old one.
 */
#include "conversion/delivery_journal.h"

#include <algorithm>

#include "conversion/dispatch.h"
#include "platform/kill_point.h"

namespace tessar {
namespace {

// A waiter with a stop signal looks at it this often while another thread syncs.
constexpr uint32_t kWaitSliceMs = 50;
// Events per Decoded record of a compacted file, to keep records small.
constexpr size_t kEventsPerSnapshotRecord = 1000;

}  // namespace

// path_ is built from settings_ rather than the moved-from parameter; this works because settings_
// is declared before path_ and so is initialized first.
DeliveryJournal::DeliveryJournal(const platform::Clock& clock, Settings settings)
    : clock_(clock), settings_(std::move(settings)), path_(settings_.directory + kFileName) {}

DeliveryJournal::~DeliveryJournal() = default;

bool DeliveryJournal::IsOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

// problem must not be null, because both failure and success write to it; on success it is either
// empty or reports a set-aside foreign file or a dropped torn tail.
bool DeliveryJournal::Open(JournalContents& replayed, std::string* problem) {
  std::unique_lock lock(mutex_);
  // A second call on an open journal returns at once and leaves replayed and *problem untouched.
  if (file_)
    return true;
  // Every failure marks the journal unhealthy, so the change is reported once, and it leaves file_
  // null, so puts and waits keep failing until a later Open succeeds.
  const auto fail = [&](const std::string& what, const files::Status& status) {
    *problem = what + ": " + status.reason;
    SetHealthLocked(false, "the journal " + path_ + " cannot be used (" + *problem +
                               "); nothing new is accepted until it can");
    retryAtMs_ = clock_.MonotonicMs() + settings_.retryMs;
    return false;
  };
  if (!settings_.directory.empty()) {
    const files::Status made = files::MakeDirectories(settings_.directory);
    if (!made)
      return fail("cannot create the directory " + settings_.directory, made);
  }
  files::Status status;
  auto file = files::RandomAccessFile::OpenOrCreate(path_, status);
  if (!file)
    return fail("cannot open " + path_, status);
  files::Bytes bytes;
  status = file->ReadAll(bytes);
  if (!status)
    return fail("cannot read " + path_, status);
  replayed = ReadJournal(bytes.data(), bytes.size());
  problem->clear();
  if (replayed.foreign) {
    // Not a journal: kept for a person to look at, and a new one started.
    const std::string aside = path_ + ".foreign";
    // An older set-aside file is removed first so that the rename finds the name free.
    files::Remove(aside);
    status = files::RenameNoReplace(path_, aside);
    if (!status)
      return fail("cannot set aside " + path_ + ", which is no journal", status);
    *problem = path_ + " is no journal; set aside as " + aside;
    file = files::RandomAccessFile::OpenOrCreate(path_, status);
    if (!file)
      return fail("cannot open " + path_, status);
    // The replayed state is reset so the caller sees an empty journal, and clearing bytes makes
    // the directory sync below run as it does for a new file.
    replayed = JournalContents{};
    bytes.clear();
  } else if (replayed.tornTail) {
    *problem = path_ + ": " + std::to_string(bytes.size() - replayed.validBytes) +
               " bytes after the last whole record dropped (" + replayed.tailProblem + ")";
  }
  // The file ends at its last whole record (or is new and gets its header).
  const files::Bytes header = JournalHeader();
  uint64_t size = replayed.validBytes;
  // Example: an empty file, or one holding only part of the header, has validBytes 0, so the
  // header is written at offset 0 and size becomes the header size. An intact file keeps size =
  // validBytes and is only truncated, which cuts off any torn tail.
  if (size < header.size()) {
    status = file->WriteAt(0, header.data(), header.size());
    size = header.size();
  }
  if (status)
    status = file->Truncate(size);
  if (status && settings_.syncToDisk)
    status = file->Sync();
  if (!status)
    return fail("cannot write " + path_, status);
  file_ = std::move(file);
  // Only a new, empty file needs its directory entry synced; if that sync fails here, the first
  // flush syncs the directory before anything counts as durable.
  directoryUnsynced_ =
      bytes.empty() && settings_.syncToDisk && !files::SyncDirectory(files::DirectoryOf(path_));
  fileBytes_ = size;
  pending_.clear();
  // The counters continue past the largest ids seen in the file, so new records never reuse one.
  nextMessageId_ = replayed.nextMessageId;
  nextEventId_ = replayed.nextEventId;
  undecoded_.assign(replayed.undecoded.begin(), replayed.undecoded.end());
  SetHealthLocked(true, "the journal " + path_ + " is in use");
  return true;
}

void DeliveryJournal::SetHealthLocked(bool healthy, const std::string& text) {
  // Only transitions are recorded, and a later one overwrites an earlier one not yet taken:
  // failing and then recovering between two calls to TakeHealthChange reports only the recovery.
  if (healthy == healthy_)
    return;
  healthy_ = healthy;
  healthChange_ = HealthChange{healthy, text};
}

std::optional<DeliveryJournal::HealthChange> DeliveryJournal::TakeHealthChange() {
  std::lock_guard lock(mutex_);
  auto change = std::move(healthChange_);
  healthChange_.reset();
  return change;
}

bool DeliveryJournal::Healthy() const {
  std::lock_guard lock(mutex_);
  return file_ && healthy_;
}

// The returned position counts all record bytes appended since construction and is not a file
// offset, so it keeps growing after a compaction shrinks the file. Example: records of 43 and 25
// bytes give positions 43 and 68, and waiting for 43 needs only the first record to be durable.
uint64_t DeliveryJournal::AppendLocked(const Bytes& record) {
  pending_.insert(pending_.end(), record.begin(), record.end());
  appendedLsn_ += record.size();
  return appendedLsn_;
}

DeliveryJournal::Ticket DeliveryJournal::PutMessage(int32_t source, const uint8_t* bytes,
                                                    size_t count, double acceptedAt) {
  Ticket ticket;
  // Null bytes with a nonzero count give an unavailable ticket with position 0; a null pointer
  // with count 0 stores an empty message.
  if (bytes == nullptr && count > 0)
    return ticket;
  std::lock_guard lock(mutex_);
  if (!file_ || !healthy_)
    return ticket;
  // The limit counts messages not yet taken by TakeMessage. At the limit the caller gets kFull and
  // no message id is used up.
  if (undecoded_.size() >= settings_.mostUndecoded) {
    ticket.outcome = PutOutcome::kFull;
    return ticket;
  }
  AcceptedMessage message;
  message.id = nextMessageId_++;
  message.source = source;
  message.acceptedAt = acceptedAt;
  message.bytes.assign(bytes, bytes + count);
  // The message is queued for decoding under the same lock that appends its record; the producer
  // must wait for the ticket's position before it answers.
  ticket.lsn = AppendLocked(EncodeAccepted(message));
  ticket.outcome = PutOutcome::kAccepted;
  undecoded_.push_back(std::move(message));
  return ticket;
}

bool DeliveryJournal::CanAccept() const {
  std::lock_guard lock(mutex_);
  return file_ && healthy_ && undecoded_.size() < settings_.mostUndecoded;
}

bool DeliveryJournal::RetryDueLocked() const {
  // A healthy journal may always flush; after a failure, the next attempt waits until retryAtMs_.
  return healthy_ || clock_.MonotonicMs() >= retryAtMs_;
}

bool DeliveryJournal::FlushLocked(std::unique_lock<std::mutex>& lock) {
  // The leader writes what is pending now; records added meanwhile wait
  // for the next flush.
  const Bytes batch = pending_;
  const uint64_t batchLsn = appendedLsn_;
  const uint64_t at = fileBytes_;
  // The raw pointer stays valid while the lock is free, because Compact waits for syncing_ to
  // clear before it replaces file_.
  files::RandomAccessFile* file = file_.get();
  const bool directoryUnsynced = directoryUnsynced_;
  // syncing_ stops other waiters, Sync and Compact from starting a second flush, or swapping the
  // file, while this one runs unlocked.
  syncing_ = true;
  lock.unlock();
  platform::KillPoint("journal-before-write");
  files::Status status = file->WriteAt(at, batch.data(), batch.size());
  platform::KillPoint("journal-before-sync");
  const bool syncs = status && settings_.syncToDisk;
  if (syncs)
    status = file->Sync();
  if (status && directoryUnsynced)
    status = files::SyncDirectory(files::DirectoryOf(path_));
  if (status)
    platform::KillPoint("journal-synced");
  lock.lock();
  syncing_ = false;
  if (syncs)
    ++syncs_;
  if (status) {
    if (directoryUnsynced)
      directoryUnsynced_ = false;
    // Only the written prefix is removed: records appended while the lock was free stay pending
    // for the next flush.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
    fileBytes_ = at + batch.size();
    // durableLsn_ takes the position captured with the batch, not the current appendedLsn_, which
    // may already cover later records.
    durableLsn_ = batchLsn;
    SetHealthLocked(true, "the journal " + path_ + " stores again");
  } else {
    // The bytes stay pending and are written again, at the same place, by
    // the next attempt: after a failed sync the kernel may have dropped them.
    retryAtMs_ = clock_.MonotonicMs() + settings_.retryMs;
    SetHealthLocked(false, "the journal " + path_ + " cannot store (" + status.reason +
                               "); nothing new is accepted until it can");
  }
  // Waiters are woken whether the flush succeeded or failed, so they can recheck durableLsn_ or
  // retry.
  flushed_.notify_all();
  return static_cast<bool>(status);
}

// This is the group commit. A waiter that finds no flush running becomes the leader and flushes
// everyone's pending bytes, while the others wait in 50 ms slices and usually find their position
// already covered.
bool DeliveryJournal::WaitDurable(uint64_t lsn, const platform::WakeSignal* stop) {
  std::unique_lock lock(mutex_);
  bool attempted = false;
  for (;;) {
    if (durableLsn_ >= lsn)
      return true;
    if (!file_)
      return false;
    if (syncing_) {
      flushed_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
      continue;
    }
    // Without a stop signal, one flush attempt is the limit: the pass after a failed attempt
    // returns false.
    if (stop == nullptr && attempted)
      return false;
    // With a stop signal, the wait sleeps on it until the retry time comes, and returns false once
    // the signal is set.
    if (!RetryDueLocked()) {
      if (stop == nullptr)
        return false;
      lock.unlock();
      if (stop->Wait(kWaitSliceMs))
        return false;
      lock.lock();
      continue;
    }
    if (stop != nullptr && stop->IsSet())
      return false;
    attempted = true;
    FlushLocked(lock);
  }
}

bool DeliveryJournal::Sync(bool now) {
  std::unique_lock lock(mutex_);
  if (!file_)
    return false;
  // The target is captured first, so a flush already in progress that covers it makes this call
  // return true without writing.
  const uint64_t target = appendedLsn_;
  while (syncing_)
    flushed_.wait(lock);
  if (durableLsn_ >= target)
    return true;
  if (!now && !RetryDueLocked())
    return false;
  return FlushLocked(lock) && durableLsn_ >= target;
}

size_t DeliveryJournal::PendingBytes() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

uint64_t DeliveryJournal::DurableLsn() const {
  std::lock_guard lock(mutex_);
  return durableLsn_;
}

uint64_t DeliveryJournal::AppendedLsn() const {
  std::lock_guard lock(mutex_);
  return appendedLsn_;
}

uint64_t DeliveryJournal::Syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

bool DeliveryJournal::TakeMessage(AcceptedMessage& message) {
  std::lock_guard lock(mutex_);
  if (undecoded_.empty())
    return false;
  message = std::move(undecoded_.front());
  undecoded_.pop_front();
  return true;
}

size_t DeliveryJournal::Undecoded() const {
  std::lock_guard lock(mutex_);
  return undecoded_.size();
}

uint64_t DeliveryJournal::RecordDecoded(DecodedMessage& decoded) {
  std::lock_guard lock(mutex_);
  for (JournalEvent& event : decoded.events)
    event.id = nextEventId_++;
  return AppendLocked(EncodeDecoded(decoded));
}

void DeliveryJournal::AddOutstanding(const std::vector<JournalEvent>& events) {
  const uint64_t now = clock_.MonotonicMs();
  std::lock_guard lock(mutex_);
  for (const JournalEvent& event : events)
    outstanding_.emplace(event.id, OutstandingEvent{event.item, now});
}

size_t DeliveryJournal::PostOutstanding(ServerLink& link, size_t window) {
  std::lock_guard lock(mutex_);
  size_t posted = 0;
  // outstanding_ is ordered by event id, so events are posted oldest first. Example: with window 8
  // and 5 posted events unconfirmed, at most 3 more go out; a link that does not queue a packet
  // ends the pass.
  for (auto& [id, event] : outstanding_) {
    if (postedUnconfirmed_ >= window)
      break;
    if (event.posted)
      continue;
    const PostResult result = link.PostPacket(event.item.code, event.item.payload);
    if (!result.queued)
      break;
    event.posted = true;
    // Confirmations and abandonments name packets by sequence number, and this map lets them find
    // their event.
    eventOfSequence_[result.sequence] = id;
    ++postedUnconfirmed_;
    ++posted;
  }
  return posted;
}

void DeliveryJournal::OnConfirmed(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto found = eventOfSequence_.find(sequence);
  // An unknown sequence, such as one already confirmed or abandoned, is ignored.
  if (found == eventOfSequence_.end())
    return;
  const uint64_t id = found->second;
  eventOfSequence_.erase(found);
  const auto event = outstanding_.find(id);
  if (event == outstanding_.end())
    return;
  outstanding_.erase(event);
  --postedUnconfirmed_;
  // Not synced on its own: a confirmation lost in a crash only makes the
  // event go again after the restart.
  AppendLocked(EncodeConfirmed({id}));
}

void DeliveryJournal::OnAbandoned(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto found = eventOfSequence_.find(sequence);
  if (found == eventOfSequence_.end())
    return;
  const auto event = outstanding_.find(found->second);
  eventOfSequence_.erase(found);
  if (event == outstanding_.end() || !event->second.posted)
    return;
  // Clearing posted lets the next PostOutstanding send the event again under a new sequence;
  // sinceMs is kept.
  event->second.posted = false;
  --postedUnconfirmed_;
}

size_t DeliveryJournal::Outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_.size();
}

uint64_t DeliveryJournal::OldestOutstandingMs() const {
  std::lock_guard lock(mutex_);
  // Identifiers grow with time, so the first event is the oldest.
  return outstanding_.empty() ? 0 : outstanding_.begin()->second.sinceMs;
}

uint64_t DeliveryJournal::FileBytes() const {
  std::lock_guard lock(mutex_);
  return fileBytes_;
}

// The counters come first, so a replay never hands out an id already used, and the undecoded
// messages keep their order. Outstanding events are written as Decoded records with message id 0,
// which mark no message decoded and carry no zone writes, and their posted state is not stored.
// Example: 2500 outstanding events give records of 1000, 1000 and 500 events.
Bytes DeliveryJournal::SnapshotLocked() const {
  Bytes bytes = JournalHeader();
  const auto append = [&bytes](const Bytes& record) {
    bytes.insert(bytes.end(), record.begin(), record.end());
  };
  append(EncodeCounters(nextMessageId_, nextEventId_));
  for (const AcceptedMessage& message : undecoded_)
    append(EncodeAccepted(message));
  DecodedMessage carried;
  for (const auto& [id, event] : outstanding_) {
    carried.events.push_back(JournalEvent{id, event.item});
    if (carried.events.size() == kEventsPerSnapshotRecord) {
      append(EncodeDecoded(carried));
      carried.events.clear();
    }
  }
  if (!carried.events.empty())
    append(EncodeDecoded(carried));
  return bytes;
}

void DeliveryJournal::MaybeCompact(const std::function<bool()>& syncZoneFile) {
  {
    std::lock_guard lock(mutex_);
    if (!file_ || !healthy_ || fileBytes_ < settings_.compactAtBytes)
      return;
    // Roughly what a compacted file holds; the file must be well beyond it.
    const uint64_t live = (undecoded_.size() + outstanding_.size()) * 64;
    // Example: 100 undecoded messages and 900 outstanding events make live 64000, so the file must
    // pass 256000 bytes as well as compactAtBytes (4 MiB by default).
    if (fileBytes_ < 4 * live)
      return;
  }
  // The lock is released before Compact, which checks health again, so the state may change in
  // between.
  Compact(syncZoneFile);
}

bool DeliveryJournal::Compact(const std::function<bool()>& syncZoneFile) {
  std::unique_lock lock(mutex_);
  // A running flush writes to the old file through a raw pointer at the old fileBytes_, so this
  // waits for it to finish before the file is swapped.
  while (syncing_)
    flushed_.wait(lock);
  if (!file_ || !healthy_)
    return false;
  // The zone writes of the old file are dropped: the zone-state file must
  // hold them durably first.
  if (syncZoneFile && !syncZoneFile())
    return false;
  platform::KillPoint("journal-before-compact");
  // mutex_ stays held through all the file work, so no record can be appended between the snapshot
  // and the switch to the new file.
  const Bytes snapshot = SnapshotLocked();
  // The new file is opened before it takes the journal's name, so that the
  // records that follow can never go to a file that is no longer the journal.
  const std::string temporary = path_ + ".tmp";
  files::Remove(temporary);
  files::Status status = files::CreateDurable(temporary, snapshot, nullptr);
  std::unique_ptr<files::RandomAccessFile> file;
  if (status)
    file = files::RandomAccessFile::OpenOrCreate(temporary, status);
  if (file)
    status = files::Rename(temporary, path_);
  if (!file || !status) {
    // On failure the old file stays the journal, and the temporary file is removed.
    files::Remove(temporary);
    retryAtMs_ = clock_.MonotonicMs() + settings_.retryMs;
    return false;
  }
  platform::KillPoint("journal-compacted");
  file_ = std::move(file);
  fileBytes_ = snapshot.size();
  // Everything recorded so far is in the snapshot, durable once the rename is.
  pending_.clear();
  // If the directory sync fails, the rename is not known to be durable: durableLsn_ stays behind,
  // and the next flush, with nothing pending, syncs the directory and then advances it.
  if (files::SyncDirectory(files::DirectoryOf(path_)))
    durableLsn_ = appendedLsn_;
  else
    directoryUnsynced_ = true;
  flushed_.notify_all();
  return true;
}

}  // namespace tessar
