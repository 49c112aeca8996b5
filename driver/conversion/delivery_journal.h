// The delivery journal: the one place that makes "accepted" mean "durable".
//
// Invariants, each kept by the code below and relied on by the rest:
// 1. A message counts as accepted only once its Accepted record is on the
//    disk: its producer is given a ticket and waits for it (WaitDurable)
//    before it answers its peer; messages that arrive together share one
//    sync (group commit: the first waiter writes and syncs for everyone).
// 2. A decoded message's events and zone-record changes go into one Decoded
//    record. Its events are offered to the server, and its zone records are
//    written to the zone-state file, only once that record is on the disk;
//    so the zone-state file never holds a change whose events could be lost,
//    and the journal repairs the file after a crash or a power cut.
// 3. An event stays in the journal until the server confirms it; whatever is
//    unconfirmed at a stop or a crash is offered again at the next start,
//    before anything newer, in the order it was made.
// 4. Records are written in order, so a sync covers everything before it.
//    Bytes that a failed write or sync may have lost are kept in memory and
//    written again at the same place before anything counts as durable.
// 5. While records cannot be stored (no room, no directory, a failed sync),
//    nothing new is accepted; the journal retries by itself.
// 6. The file is compacted by writing the live records (undecoded messages,
//    unconfirmed events) to a new file that replaces the old one atomically,
//    after the zone-state file has been synced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "conversion/journal_records.h"
#include "netlink/packets.h"
#include "platform/clock.h"
#include "platform/durable_files.h"
#include "platform/wake_signal.h"

namespace tessar {

class ServerLink;

// Source tags of the two producers.
constexpr int32_t kSourceReceiverLibrary = 1;
constexpr int32_t kSourceTcpService = 2;

class DeliveryJournal {
 public:
  // Messages accepted and not yet decoded, at most.
  static constexpr size_t kMostUndecoded = 10000;
  static constexpr char kFileName[] = "tessard.journal";

  struct Settings {
    // Where the journal lives: "" (the current directory) or a path ending in '/'.
    std::string directory;
    size_t mostUndecoded = kMostUndecoded;
    // Off only in benchmarks that measure what the syncs cost.
    bool syncToDisk = true;
    // The file is compacted once it is larger than this and than four times
    // what it would hold compacted.
    size_t compactAtBytes = 4 << 20;
    // A failed open, write or sync is tried again after this long.
    uint32_t retryMs = 1000;
  };

  enum class PutOutcome {
    kAccepted,     // recorded; durable once WaitDurable(ticket) says so
    kFull,         // the undecoded messages fill their limit: try again later
    kUnavailable,  // nothing can be stored now: try again later
  };
  struct Ticket {
    PutOutcome outcome = PutOutcome::kUnavailable;
    uint64_t lsn = 0;  // the position to wait for
    bool accepted() const { return outcome == PutOutcome::kAccepted; }
  };

  // A change of the journal's health, reported once per change.
  struct HealthChange {
    bool healthy = true;
    std::string text;
  };

  DeliveryJournal(const platform::Clock& clock, Settings settings);
  ~DeliveryJournal();
  DeliveryJournal(const DeliveryJournal&) = delete;
  DeliveryJournal& operator=(const DeliveryJournal&) = delete;

  const std::string& Path() const { return path_; }

  // Main thread. Creates the directory and opens and replays the file; a torn
  // tail is cut off (and reported in *problem). False, with the reason, when
  // it cannot be opened now; call again later.
  bool Open(JournalContents& replayed, std::string* problem);
  bool IsOpen() const;

  // Any thread: records one message taken at `acceptedAt` (OLE date).
  Ticket PutMessage(int32_t source, const uint8_t* bytes, size_t count, double acceptedAt);
  // True while PutMessage would accept.
  bool CanAccept() const;
  // Waits until everything up to `lsn` is on the disk, writing and syncing
  // itself when no other thread is. Without a stop signal it makes at most
  // one attempt; with one it waits through failures until `stop` is set.
  bool WaitDurable(uint64_t lsn, const platform::WakeSignal* stop);
  // Main thread: makes everything recorded so far durable (one attempt,
  // none while a failure's retry time has not come, unless `now`). True
  // when it is.
  bool Sync(bool now = false);
  // Bytes recorded and not yet durable.
  size_t PendingBytes() const;
  uint64_t DurableLsn() const;
  uint64_t AppendedLsn() const;
  // The file syncs the flushes have made so far (tests count them).
  uint64_t Syncs() const;
  bool Healthy() const;
  std::optional<HealthChange> TakeHealthChange();

  // Main thread: the oldest undecoded message (left in the journal until
  // its Decoded record is written).
  bool TakeMessage(AcceptedMessage& message);
  size_t Undecoded() const;
  // Main thread: records a decoding; gives each event its identifier.
  // Returns the position to wait for.
  uint64_t RecordDecoded(DecodedMessage& decoded);

  // Main thread: events whose Decoded record is durable become outstanding:
  // offered to the server until confirmed.
  void AddOutstanding(const std::vector<JournalEvent>& events);
  // Main thread: posts outstanding events not yet posted, oldest first,
  // while fewer than `window` posted ones wait for confirmation and the link
  // takes them. The number posted.
  size_t PostOutstanding(ServerLink& link, size_t window);
  // Session thread: the server confirmed the packet with this number.
  void OnConfirmed(uint64_t sequence);
  // Session thread: the packet with this number was given up without an
  // answer; its event is posted again.
  void OnAbandoned(uint64_t sequence);
  size_t Outstanding() const;
  // When the oldest outstanding event became outstanding, on the clock's
  // monotonic milliseconds; 0 when none is.
  uint64_t OldestOutstandingMs() const;

  // Main thread: compacts the file when it has grown enough; `syncZoneFile`
  // must make the zone-state file durable first (false: no compaction).
  // Call only when every decoded message's record has been released.
  void MaybeCompact(const std::function<bool()>& syncZoneFile);
  // Compacts now (tests, and the start).
  bool Compact(const std::function<bool()>& syncZoneFile);
  uint64_t FileBytes() const;

 private:
  struct OutstandingEvent {
    CodedPayload item;
    uint64_t sinceMs = 0;  // when it became outstanding
    bool posted = false;
  };

  // Under mutex_.
  uint64_t AppendLocked(const Bytes& record);
  void SetHealthLocked(bool healthy, const std::string& text);
  bool RetryDueLocked() const;
  // Writes and syncs the pending bytes; takes and gives back the lock.
  bool FlushLocked(std::unique_lock<std::mutex>& lock);
  Bytes SnapshotLocked() const;

  const platform::Clock& clock_;
  Settings settings_;
  std::string path_;

  mutable std::mutex mutex_;
  std::condition_variable flushed_;
  std::unique_ptr<files::RandomAccessFile> file_;
  bool syncing_ = false;
  // The journal's name in its directory (a new file, a compaction's rename)
  // is not known to be durable yet: the next flush syncs the directory
  // before anything counts as durable.
  bool directoryUnsynced_ = false;
  bool healthy_ = true;
  std::optional<HealthChange> healthChange_;
  uint64_t retryAtMs_ = 0;
  // Bytes recorded but not yet durable; they go at fileBytes_ in the file.
  Bytes pending_;
  uint64_t fileBytes_ = 0;
  uint64_t appendedLsn_ = 0;
  uint64_t durableLsn_ = 0;
  uint64_t syncs_ = 0;
  uint64_t nextMessageId_ = 1;
  uint64_t nextEventId_ = 1;
  std::deque<AcceptedMessage> undecoded_;
  std::map<uint64_t, OutstandingEvent> outstanding_;
  std::unordered_map<uint64_t, uint64_t> eventOfSequence_;
  size_t postedUnconfirmed_ = 0;
};

}  // namespace tessar
