// The event conversion as the main window runs it: the incoming queue, the
// zone-state memory with its file, the decoder, the output and the decoding
// cycle Timer1Timer, a tick the window's 200 ms timer calls. Plain C++: the
// window is reached through ConversionWindow.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/driver_state.h"
#include "conversion/delivery_journal.h"
#include "conversion/dispatch.h"
#include "conversion/failure_report.h"
#include "conversion/message_decoding.h"
#include "conversion/spool_directory.h"
#include "conversion/zone_state_file.h"
#include "platform/clock.h"

namespace tessar {

// What the decoding cycle shows in the main window.
class ConversionWindow {
 public:
  virtual ~ConversionWindow() = default;
  // The text of Label21: the time since the receiver's last activity.
  virtual void SetElapsedText(const std::string& text) = 0;
  // An error that ended part of a tick, shown the way the window shows errors.
  virtual void ReportError(const std::string& text) = 0;
};

struct ConversionSettings {
  std::string zoneFile = "sost.mem";
  std::string spoolPrefix;  // PathForSoob
  // Where the conversion keeps its figures; none keeps them to itself.
  DriverMetrics* metrics = nullptr;
  // The journal's settings; its directory is the directory part of
  // PathForSoob (the current directory when it has none).
  DeliveryJournal::Settings journal;
};

// The elapsed time as Label21 shows it, "H:mm:ss" in whole hours (a day and
// 5 s is "24:00:05"), and a negative time (the clock set back) 0:00:00.
std::string ElapsedText(double from, double to);

// The road of an accepted message: the producers record it in the delivery
// journal; the decoding tick decodes it with the time it was accepted,
// records its events and zone changes, and once that record is durable writes
// the zone records and offers the events to the server, which confirms them
// one by one. Spool files of earlier versions are taken into the journal.
class EventConversion {
 public:
  // Events posted and not yet confirmed, at most: the send ring keeps room
  // for everything else.
  static constexpr size_t kPostWindow = 256;
  // A stop tries this often, this far apart, to store what is pending.
  static constexpr int kStopSyncAttempts = 10;
  static constexpr int kStopSyncPauseMs = 200;
  // Spool files taken into the journal per tick.
  static constexpr size_t kImportBatch = 500;

  EventConversion(DriverState& state, ServerLink& link, ConversionWindow& window,
                  const platform::Clock& clock, ConversionSettings settings,
                  FailureReport::Sink failureSink = {});

  // The start: opens and loads the zone-state file (throws when it cannot be
  // opened), lists the spool directory and opens the journal, which repairs
  // the zone-state file. A journal that cannot be opened is reported and
  // tried again by the ticks. Sets the last activity time to now.
  void Open();

  // Producers, any thread: records a message taken now. Durable once
  // WaitDurable(ticket.lsn) says so; nothing is recorded unless accepted.
  DeliveryJournal::Ticket PutMessage(int32_t source, const uint8_t* bytes, int32_t count);
  bool WaitDurable(uint64_t lsn, const platform::WakeSignal* stop) {
    return journal_.WaitDurable(lsn, stop);
  }
  // True while a message would be accepted (room, and storage that works).
  bool CanAccept() const { return journal_.CanAccept(); }

  // One tick: decode what was accepted, make it durable, store the zone
  // records, offer events to the server, take in spool files, refresh
  // Label21 and the gauges.
  void Timer1Timer();
  // The part of a tick a message just accepted needs: decode what waits, make
  // it durable, store the zone records and offer the events. No spool scan,
  // no compaction, no gauges: those keep to the tick.
  void DecodeWaiting();

  // The receiver reported activity now (the supervision cycle).
  void SetLastActivity(double time) { lastActivity_ = time; }

  // The session thread's confirmations; give them to cl::Options.
  void OnConfirmed(uint64_t sequence) { journal_.OnConfirmed(sequence); }
  void OnAbandoned(uint64_t sequence) { journal_.OnAbandoned(sequence); }

  // The stop: everything recorded is made durable (the producers have
  // stopped); storage that still fails after about two seconds of tries is
  // reported with what is lost.
  void Stop();

  const MessageDecoder& Decoder() const { return decoder_; }
  const ZoneStateMemory& Zones() const { return zones_; }
  SpoolDirectory& Spool() { return spool_; }
  DeliveryJournal& Journal() { return journal_; }

 private:
  // A decoding whose record is not yet known to be durable.
  struct Awaiting {
    uint64_t lsn = 0;
    std::vector<JournalEvent> events;
    std::vector<ZoneWrite> zoneWrites;
    // The spool file the event came from, deleted once the record is durable.
    std::optional<SpoolFile> spoolFile;
  };

  bool OpenJournal();
  void Decode(const AcceptedMessage& message);
  void DecodeAccepted();
  // Syncs what was recorded, releases what is durable and offers the events.
  void SettleAndOffer();
  void ReleaseDurable();
  void ImportSpoolFiles();
  void ReportHealth();
  // Makes the zone-state file durable before a compaction drops the zone
  // writes of the journal; after a failed write the whole image goes again.
  bool SyncZoneFile();
  void PublishGauges();

  DriverState& state_;
  ServerLink& link_;
  ConversionWindow& window_;
  const platform::Clock& clock_;
  ConversionSettings settings_;
  DriverMetrics ownMetrics_;
  DriverMetrics& metrics_;
  FailureReport failures_;
  ZoneStateMemory zones_;
  ZoneStateFile zoneFile_;
  MessageDecoder decoder_;
  SpoolDirectory spool_;
  DeliveryJournal journal_;
  std::deque<Awaiting> awaiting_;
  bool zoneFileOpen_ = false;
  uint64_t nextJournalAttemptMs_ = 0;
  double lastActivity_ = 0;
};

}  // namespace tessar
