#include "conversion/decoding_cycle.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "common/ole_date.h"
#include "platform/kill_point.h"
#include "platform/service_log.h"

namespace tessar {
std::string ElapsedText(double from, double to) {
  const auto fromMs = OleMilliseconds(from);
  const auto toMs = OleMilliseconds(to);
  int64_t elapsed = fromMs && toMs ? *toMs - *fromMs : 0;
  if (elapsed < 0)
    elapsed = 0;
  const int64_t seconds = elapsed / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

namespace {

DeliveryJournal::Settings JournalSettings(const ConversionSettings& settings) {
  DeliveryJournal::Settings journal = settings.journal;
  if (journal.directory.empty())
    journal.directory = files::DirectoryOf(settings.spoolPrefix);
  return journal;
}

}  // namespace

EventConversion::EventConversion(DriverState& state, ServerLink& link, ConversionWindow& window,
                                 const platform::Clock& clock, ConversionSettings settings,
                                 FailureReport::Sink failureSink)
    : state_(state),
      link_(link),
      window_(window),
      clock_(clock),
      settings_(std::move(settings)),
      metrics_(settings_.metrics != nullptr ? *settings_.metrics : ownMetrics_),
      failures_(clock, std::move(failureSink)),
      zoneFile_(failures_),
      decoder_(zones_),
      spool_(settings_.spoolPrefix, clock, failures_),
      journal_(clock, JournalSettings(settings_)) {}

void EventConversion::PublishGauges() {
  SetGauge(metrics_.spoolFiles, static_cast<int64_t>(spool_.Count()));
  SetGauge(metrics_.zoneRecords, static_cast<int64_t>(zones_.Records()));
  SetGauge(metrics_.incomingQueueMessages, static_cast<int64_t>(journal_.Undecoded()));
  SetGauge(metrics_.undeliveredEvents, static_cast<int64_t>(journal_.Outstanding()));
  Stamp(metrics_.oldestUndeliveredMs, journal_.OldestOutstandingMs());
  SetGauge(metrics_.journalBytes, static_cast<int64_t>(journal_.FileBytes()));
}

void EventConversion::Open() {
  zoneFile_.Open(settings_.zoneFile, zones_);
  zoneFileOpen_ = true;
  lastActivity_ = ToOleDate(clock_.LocalNow());
  OpenJournal();
  PublishGauges();
}

bool EventConversion::OpenJournal() {
  JournalContents replayed;
  std::string problem;
  const bool opened = journal_.Open(replayed, &problem);
  ReportHealth();
  if (!opened) {
    nextJournalAttemptMs_ = clock_.MonotonicMs() + JournalSettings(settings_).retryMs;
    return false;
  }
  if (!problem.empty())
    window_.ReportError(problem);
  // The zone records the journal holds are applied over the file: whatever a
  // crash or a power cut left unwritten, torn or lost is written again.
  if (!replayed.zoneWrites.empty()) {
    Bytes image = zones_.Image();
    for (const ZoneWrite& write : replayed.zoneWrites) {
      const size_t end = static_cast<size_t>(write.offset) + kZoneRecordSize;
      if (image.size() < end)
        image.resize(end);
      std::copy(write.bytes.begin(), write.bytes.end(),
                image.begin() + static_cast<std::ptrdiff_t>(write.offset));
    }
    zones_.Load(image);
    zoneFile_.Rewrite(zones_.Image());
  }
  journal_.AddOutstanding(replayed.unconfirmed);
  // A fresh file from here on; the replayed zone writes are in the zone-state
  // file now.
  journal_.Compact([this] { return SyncZoneFile(); });
  spool_.Open();
  return true;
}

bool EventConversion::SyncZoneFile() {
  return zoneFile_.WriteFailed() ? zoneFile_.Rewrite(zones_.Image()) : zoneFile_.Sync();
}

void EventConversion::ReportHealth() {
  const auto change = journal_.TakeHealthChange();
  if (!change)
    return;
  SetFlag(metrics_.storageAvailable, change->healthy);
  // Both ends of a failure are stamped: once storing again, the stamp says
  // how long ago the journal last failed.
  Stamp(metrics_.lastStorageFailureMs, clock_.MonotonicMs());
  if (change->healthy) {
    platform::WriteServiceLine(platform::Severity::kInfo, change->text);
  } else {
    Count(metrics_.storageFailures);
    window_.ReportError(change->text);
  }
}

DeliveryJournal::Ticket EventConversion::PutMessage(int32_t source, const uint8_t* bytes,
                                                    int32_t count) {
  if (count < 0)
    return {};
  return journal_.PutMessage(source, bytes, static_cast<size_t>(count),
                             ToOleDate(clock_.LocalNow()));
}

void EventConversion::Timer1Timer() {
  if (!journal_.IsOpen() && zoneFileOpen_ && clock_.MonotonicMs() >= nextJournalAttemptMs_)
    OpenJournal();
  window_.SetElapsedText(ElapsedText(lastActivity_, ToOleDate(clock_.LocalNow())));
  if (journal_.IsOpen()) {
    DecodeAccepted();
    ImportSpoolFiles();
    SettleAndOffer();
    if (awaiting_.empty())
      journal_.MaybeCompact([this] { return SyncZoneFile(); });
  }
  ReportHealth();
  PublishGauges();
}

void EventConversion::DecodeWaiting() {
  if (!journal_.IsOpen())
    return;
  DecodeAccepted();
  SettleAndOffer();
}

void EventConversion::DecodeAccepted() {
  AcceptedMessage message;
  while (journal_.TakeMessage(message))
    Decode(message);
}

void EventConversion::SettleAndOffer() {
  // One sync for everything recorded; producers waiting for their own
  // records may have done it already.
  journal_.Sync();
  ReleaseDurable();
  if (link_.Online())
    journal_.PostOutstanding(link_, kPostWindow);
}

void EventConversion::Decode(const AcceptedMessage& message) {
  // Events carry the moment their message was accepted, however late they
  // are decoded: after a restart or behind a backlog alike.
  DecodeResult result = decoder_.Decode(message.bytes, message.acceptedAt, state_.FirstNumber());
  DecodedMessage decoded;
  decoded.messageId = message.id;
  for (CodedPayload& item : result.payloads) {
    if (item.code == CMD_EVENT)
      Count(metrics_.eventsPosted);
    else if (item.code == CMD_MEASUREMENT)
      Count(metrics_.measurementsPosted);
    decoded.events.push_back(JournalEvent{0, std::move(item)});
  }
  if (result.zoneWrite)
    decoded.zoneWrites.push_back(*result.zoneWrite);
  Awaiting awaiting;
  awaiting.lsn = journal_.RecordDecoded(decoded);
  awaiting.events = std::move(decoded.events);
  awaiting.zoneWrites = std::move(decoded.zoneWrites);
  awaiting_.push_back(std::move(awaiting));
}

void EventConversion::ReleaseDurable() {
  const uint64_t durable = journal_.DurableLsn();
  while (!awaiting_.empty() && awaiting_.front().lsn <= durable) {
    Awaiting& done = awaiting_.front();
    platform::KillPoint("decoded-durable");
    for (const ZoneWrite& write : done.zoneWrites)
      zoneFile_.Write(write);
    journal_.AddOutstanding(done.events);
    if (done.spoolFile) {
      spool_.Settle(*done.spoolFile);
      Count(metrics_.spoolResent);
    }
    awaiting_.pop_front();
  }
}

void EventConversion::ImportSpoolFiles() {
  // Spool files (left by earlier versions, or put there by hand) are taken
  // into the journal in their order and go out like any other event; each
  // file is deleted once its record is durable.
  if (!journal_.Healthy())
    return;
  spool_.ContinueScan();
  try {
    for (size_t taken = 0; taken < kImportBatch && !spool_.Empty(); ++taken) {
      auto file = spool_.Oldest();
      if (!file)
        break;
      // Out of the index until it is settled: it is not taken twice.
      spool_.Hide(*file);
      DecodedMessage decoded;
      decoded.events.push_back(JournalEvent{0, file->item});
      Awaiting awaiting;
      awaiting.lsn = journal_.RecordDecoded(decoded);
      awaiting.events = std::move(decoded.events);
      awaiting.spoolFile = std::move(file);
      awaiting_.push_back(std::move(awaiting));
    }
  } catch (const std::exception& error) {
    window_.ReportError(error.what());
  }
}

void EventConversion::Stop() {
  if (!journal_.IsOpen())
    return;
  // Storage that fails now may come back within moments (a full disk being
  // cleared): a few more tries before what it holds is given up.
  for (int attempt = 0; attempt < kStopSyncAttempts && !journal_.Sync(true); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopSyncPauseMs));
  ReleaseDurable();
  if (const size_t lost = journal_.PendingBytes(); lost > 0)
    platform::WriteServiceLine(platform::Severity::kError,
                               "stopping with " + std::to_string(lost) +
                                   " bytes of accepted messages and events that " +
                                   journal_.Path() + " could not store; they are lost");
}

}  // namespace tessar
