// The delivery journal with real files in a temporary directory: what a
// restart replays, group commit, a full disk and a missing directory,
// compaction and torn tails, posting and confirmations, and the repair of
// the zone-state file by the event conversion.
#include "conversion/delivery_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/ole_date.h"
#include "conversion/decoding_cycle.h"
#include "conversion_support.h"
#include "platform/wake_signal.h"
#include "test_support.h"

namespace tessar {
namespace {

using testing::FakeLink;
using testing::FileSizeLimit;
using testing::ReadBytes;
using testing::RecordingConversionWindow;
using testing::WriteBytes;
using Markers = std::vector<uint8_t>;

constexpr uint32_t kRetryMs = 1000;

// A message and the event decoded from it carry the same marker byte.
Bytes MessageBytes(uint8_t marker) {
  return Bytes(kReceiverMessageSize, marker);
}
CodedPayload Item(uint8_t marker) {
  return {CMD_EVENT, Bytes(27, marker)};
}
double AcceptedAt(uint8_t marker) {
  return 45000.5 + marker / 86400.0;
}

Markers MarkersOf(const std::vector<AcceptedMessage>& messages) {
  Markers markers;
  for (const AcceptedMessage& message : messages)
    markers.push_back(message.bytes.at(0));
  return markers;
}
Markers MarkersOf(const std::vector<JournalEvent>& events) {
  Markers markers;
  for (const JournalEvent& event : events)
    markers.push_back(event.item.payload.at(0));
  return markers;
}
Markers MarkersOf(const std::vector<CodedPayload>& posts) {
  Markers markers;
  for (const CodedPayload& post : posts)
    markers.push_back(post.payload.at(0));
  return markers;
}

class DeliveryJournalTest : public ::testing::Test {
 protected:
  DeliveryJournal::Settings Settings() const {
    DeliveryJournal::Settings settings;
    settings.directory = dir_.Path() + "/";
    settings.retryMs = kRetryMs;
    return settings;
  }
  // A start: opens the journal; what it replayed goes to replayed_.
  std::unique_ptr<DeliveryJournal> Open(std::string* problem = nullptr) {
    auto journal = std::make_unique<DeliveryJournal>(clock_, Settings());
    std::string reason;
    replayed_ = {};
    EXPECT_TRUE(journal->Open(replayed_, &reason)) << reason;
    if (problem != nullptr)
      *problem = reason;
    return journal;
  }
  // Accepts a message; the position to wait for.
  static uint64_t Put(DeliveryJournal& journal, uint8_t marker) {
    const Bytes bytes = MessageBytes(marker);
    const DeliveryJournal::Ticket ticket =
        journal.PutMessage(kSourceReceiverLibrary, bytes.data(), bytes.size(), AcceptedAt(marker));
    EXPECT_TRUE(ticket.accepted()) << int{marker};
    return ticket.lsn;
  }
  // Decodes the `count` oldest messages as the decoding tick does, each into
  // one event with its marker; the events with their identifiers.
  static std::vector<JournalEvent> Decode(DeliveryJournal& journal, size_t count) {
    std::vector<JournalEvent> events;
    for (size_t i = 0; i < count; ++i) {
      AcceptedMessage message;
      EXPECT_TRUE(journal.TakeMessage(message));
      DecodedMessage decoded{message.id, {JournalEvent{0, Item(message.bytes.at(0))}}, {}};
      journal.RecordDecoded(decoded);
      events.push_back(decoded.events[0]);
    }
    return events;
  }
  std::string JournalPath() const { return dir_.File(DeliveryJournal::kFileName); }

  tessar::testing::TempDir dir_;
  platform::ManualClock clock_;
  FakeLink link_;
  JournalContents replayed_;
};

TEST_F(DeliveryJournalTest, ARestartReplaysWhatWasNeitherDecodedNorConfirmedInOrder) {
  auto journal = Open();
  for (uint8_t marker = 1; marker <= 6; ++marker)
    Put(*journal, marker);
  const std::vector<JournalEvent> events = Decode(*journal, 3);
  ASSERT_TRUE(journal->Sync());
  journal->AddOutstanding(events);
  ASSERT_EQ(journal->PostOutstanding(link_, 10), 3u);
  journal->OnConfirmed(link_.sequences[1]);
  ASSERT_TRUE(journal->Sync());
  // Not on the disk when the process dies: a confirmation, which only makes
  // its event go again, and a message nobody was told was accepted.
  journal->OnConfirmed(link_.sequences[2]);
  Put(*journal, 7);
  journal.reset();

  journal = Open();
  EXPECT_EQ(MarkersOf(replayed_.undecoded), (Markers{4, 5, 6}));
  EXPECT_EQ(replayed_.undecoded[0].acceptedAt, AcceptedAt(4));
  EXPECT_EQ(replayed_.undecoded[0].source, kSourceReceiverLibrary);
  EXPECT_EQ(MarkersOf(replayed_.unconfirmed), (Markers{1, 3}));
  EXPECT_EQ(replayed_.unconfirmed[0].id, events[0].id);
  EXPECT_EQ(replayed_.unconfirmed[1].id, events[2].id);
  EXPECT_FALSE(replayed_.tornTail);
  EXPECT_GT(replayed_.nextEventId, events[2].id);
  // The reopened journal hands the undecoded messages out again, in order.
  AcceptedMessage message;
  for (const uint8_t marker : {4, 5, 6}) {
    ASSERT_TRUE(journal->TakeMessage(message));
    EXPECT_EQ(message.bytes, MessageBytes(marker));
  }
  EXPECT_FALSE(journal->TakeMessage(message));
}

TEST_F(DeliveryJournalTest, MessagesThatArriveTogetherShareOneSync) {
  auto journal = Open();
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  constexpr int kFreeMessages = 100;
  std::atomic<int> durable{0};
  // Accepts message number `index` of `thread`.
  const auto put = [&journal](int thread, int index) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(thread), static_cast<uint8_t>(index)};
    return journal->PutMessage(kSourceTcpService, bytes, sizeof bytes, 45000.0);
  };
  const auto run = [](const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread)
      threads.emplace_back(body, thread);
    for (std::thread& thread : threads)
      thread.join();
  };
  {
    SCOPED_TRACE("every thread accepts one message per round, then all wait");
    std::barrier arrived(kThreads);
    run([&](int thread) {
      for (int round = 0; round < kRounds; ++round) {
        const DeliveryJournal::Ticket ticket = put(thread, round);
        arrived.arrive_and_wait();
        if (ticket.accepted() && journal->WaitDurable(ticket.lsn, nullptr))
          ++durable;
      }
    });
    EXPECT_EQ(durable.load(), kThreads * kRounds);
    EXPECT_GE(journal->Syncs(), 1u);
    EXPECT_LE(journal->Syncs(), static_cast<uint64_t>(kRounds));
  }
  {
    SCOPED_TRACE("free running: records are added while another thread syncs");
    durable = 0;
    run([&](int thread) {
      for (int index = kRounds; index < kRounds + kFreeMessages; ++index) {
        const DeliveryJournal::Ticket ticket = put(thread, index);
        if (ticket.accepted() && journal->WaitDurable(ticket.lsn, nullptr))
          ++durable;
      }
    });
    EXPECT_EQ(durable.load(), kThreads * kFreeMessages);
  }

  journal.reset();
  journal = Open();
  ASSERT_EQ(replayed_.undecoded.size(), static_cast<size_t>(kThreads * (kRounds + kFreeMessages)));
  // Each thread's messages in the order it accepted them.
  std::vector<int> next(kThreads, 0);
  for (const AcceptedMessage& message : replayed_.undecoded)
    EXPECT_EQ(message.bytes.at(1), next.at(message.bytes.at(0))++);
}

TEST_F(DeliveryJournalTest, AFullDiskStopsTheAcceptingUntilThePendingRecordsAreWritten) {
  auto journal = Open();
  ASSERT_TRUE(journal->WaitDurable(Put(*journal, 1), nullptr));
  EXPECT_FALSE(journal->TakeHealthChange());
  {
    FileSizeLimit full(journal->FileBytes());
    const uint64_t second = Put(*journal, 2);
    EXPECT_FALSE(journal->WaitDurable(second, nullptr));
    EXPECT_FALSE(journal->Healthy());
    EXPECT_FALSE(journal->CanAccept());
    const Bytes bytes = MessageBytes(3);
    EXPECT_EQ(journal->PutMessage(kSourceTcpService, bytes.data(), bytes.size(), 0).outcome,
              DeliveryJournal::PutOutcome::kUnavailable);
    const auto change = journal->TakeHealthChange();
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->healthy);
    EXPECT_NE(change->text.find("File too large"), std::string::npos) << change->text;
    // Nothing is tried before the retry time; the retry fails and is not
    // reported again.
    EXPECT_FALSE(journal->Sync());
    clock_.Advance(kRetryMs);
    EXPECT_FALSE(journal->Sync());
    EXPECT_FALSE(journal->TakeHealthChange());
    EXPECT_LT(journal->DurableLsn(), second);
  }
  clock_.Advance(kRetryMs);
  ASSERT_TRUE(journal->Sync());
  const auto change = journal->TakeHealthChange();
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->healthy);
  EXPECT_TRUE(journal->CanAccept());
  ASSERT_TRUE(journal->WaitDurable(Put(*journal, 4), nullptr));
  const uint64_t fileBytes = journal->FileBytes();
  EXPECT_EQ(std::filesystem::file_size(JournalPath()), fileBytes);

  journal.reset();
  journal = Open();
  EXPECT_EQ(MarkersOf(replayed_.undecoded), (Markers{1, 2, 4}));
  EXPECT_FALSE(replayed_.tornTail);
  EXPECT_EQ(replayed_.validBytes, fileBytes);
}

TEST_F(DeliveryJournalTest, AProducerWithAStopSignalWaitsThroughAFailureUntilStopped) {
  auto journal = Open();
  // Waits for `lsn` on a thread of its own, as the local service's
  // connections do; the outcome: -1 while waiting, then 1 or 0.
  const auto wait = [&journal](uint64_t lsn, const platform::WakeSignal& stop,
                               std::atomic<int>& outcome) {
    return std::thread(
        [&journal, lsn, &stop, &outcome] { outcome = journal->WaitDurable(lsn, &stop) ? 1 : 0; });
  };
  {
    SCOPED_TRACE("the disk has room again");
    FileSizeLimit full(journal->FileBytes());
    const uint64_t lsn = Put(*journal, 1);
    EXPECT_FALSE(journal->WaitDurable(lsn, nullptr));
    platform::WakeSignal stop;
    std::atomic<int> outcome{-1};
    std::thread producer = wait(lsn, stop, outcome);
    full.Lift();
    clock_.Advance(kRetryMs);
    const bool ended = tessar::testing::Eventually([&] { return outcome.load() != -1; });
    stop.Set();
    producer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(outcome.load(), 1);
  }
  {
    SCOPED_TRACE("the driver stops");
    FileSizeLimit full(journal->FileBytes());
    const uint64_t lsn = Put(*journal, 2);
    EXPECT_FALSE(journal->WaitDurable(lsn, nullptr));
    platform::WakeSignal stop;
    std::atomic<int> outcome{-1};
    std::thread producer = wait(lsn, stop, outcome);
    stop.Set();
    producer.join();
    EXPECT_EQ(outcome.load(), 0);
  }
}

TEST_F(DeliveryJournalTest, ADirectoryThatCannotBeMadeLeavesTheJournalClosedUntilItCan) {
  WriteBytes(dir_.File("file"), {1});
  DeliveryJournal::Settings settings = Settings();
  settings.directory = dir_.File("file/sub/");
  DeliveryJournal journal(clock_, settings);
  JournalContents replayed;
  std::string problem;
  EXPECT_FALSE(journal.Open(replayed, &problem));
  EXPECT_NE(problem.find(dir_.File("file/sub/")), std::string::npos) << problem;
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_FALSE(journal.CanAccept());
  const Bytes bytes = MessageBytes(1);
  EXPECT_EQ(journal.PutMessage(kSourceTcpService, bytes.data(), bytes.size(), 0).outcome,
            DeliveryJournal::PutOutcome::kUnavailable);
  EXPECT_FALSE(journal.Sync());
  auto change = journal.TakeHealthChange();
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->healthy);

  std::filesystem::remove(dir_.File("file"));
  ASSERT_TRUE(journal.Open(replayed, &problem)) << problem;
  EXPECT_TRUE(problem.empty()) << problem;
  change = journal.TakeHealthChange();
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->healthy);
  EXPECT_TRUE(journal.WaitDurable(Put(journal, 1), nullptr));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("file/sub/tessard.journal")));
}

TEST_F(DeliveryJournalTest, CompactionKeepsExactlyTheLiveRecords) {
  auto journal = Open();
  for (uint8_t marker = 1; marker <= 6; ++marker)
    Put(*journal, marker);
  const std::vector<JournalEvent> events = Decode(*journal, 4);
  ASSERT_TRUE(journal->Sync());
  journal->AddOutstanding(events);
  ASSERT_EQ(journal->PostOutstanding(link_, 10), 4u);
  journal->OnConfirmed(link_.sequences[0]);
  journal->OnConfirmed(link_.sequences[1]);
  ASSERT_TRUE(journal->Sync());
  const Bytes before = ReadBytes(JournalPath());
  const JournalContents live = ReadJournal(before.data(), before.size());

  // Without a durable zone-state file nothing is compacted.
  EXPECT_FALSE(journal->Compact([] { return false; }));
  EXPECT_EQ(ReadBytes(JournalPath()), before);
  ASSERT_TRUE(journal->Compact([] { return true; }));
  EXPECT_LT(journal->FileBytes(), before.size());
  EXPECT_EQ(std::filesystem::file_size(JournalPath()), journal->FileBytes());
  EXPECT_FALSE(std::filesystem::exists(JournalPath() + ".tmp"));
  // The records that follow go to the new file.
  journal->OnConfirmed(link_.sequences[2]);
  ASSERT_TRUE(journal->WaitDurable(Put(*journal, 7), nullptr));

  journal.reset();
  journal = Open();
  EXPECT_EQ(MarkersOf(replayed_.undecoded), (Markers{5, 6, 7}));
  EXPECT_EQ(
      std::vector<AcceptedMessage>(replayed_.undecoded.begin(), replayed_.undecoded.end() - 1),
      live.undecoded);
  ASSERT_EQ(MarkersOf(live.unconfirmed), (Markers{3, 4}));
  EXPECT_EQ(replayed_.unconfirmed, std::vector<JournalEvent>{live.unconfirmed[1]});
  EXPECT_EQ(replayed_.nextEventId, live.nextEventId);
  EXPECT_GT(replayed_.nextMessageId, live.nextMessageId);
}

TEST_F(DeliveryJournalTest, ATornTailIsCutOffAndReported) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    Markers kept;
  } cases[] = {
      {"the last record cut short", [](Bytes& file) { file.resize(file.size() - 5); }, {1, 2}},
      {"a byte of the last record changed", [](Bytes& file) { file.back() ^= 0x40; }, {1, 2}},
      {"zeros after the last record",
       [](Bytes& file) { file.resize(file.size() + 16, 0); },
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(JournalPath());
    auto journal = Open();
    for (uint8_t marker = 1; marker <= 3; ++marker)
      Put(*journal, marker);
    ASSERT_TRUE(journal->Sync());
    journal.reset();
    Bytes file = ReadBytes(JournalPath());
    c.damage(file);
    WriteBytes(JournalPath(), file);

    std::string problem;
    journal = Open(&problem);
    EXPECT_NE(problem.find("dropped"), std::string::npos) << problem;
    EXPECT_EQ(MarkersOf(replayed_.undecoded), c.kept);
    EXPECT_EQ(std::filesystem::file_size(JournalPath()), replayed_.validBytes);
    // What follows is appended after the last whole record.
    ASSERT_TRUE(journal->WaitDurable(Put(*journal, 4), nullptr));
    journal.reset();
    journal = Open(&problem);
    EXPECT_TRUE(problem.empty()) << problem;
    Markers expected = c.kept;
    expected.push_back(4);
    EXPECT_EQ(MarkersOf(replayed_.undecoded), expected);
  }
}

TEST_F(DeliveryJournalTest, AFileThatIsNoJournalIsSetAsideAndANewOneStarted) {
  WriteBytes(JournalPath(), {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  std::string problem;
  auto journal = Open(&problem);
  EXPECT_NE(problem.find("no journal"), std::string::npos) << problem;
  EXPECT_TRUE(replayed_.undecoded.empty());
  EXPECT_EQ(ReadBytes(JournalPath() + ".foreign"),
            (Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
  ASSERT_TRUE(journal->WaitDurable(Put(*journal, 1), nullptr));
  journal.reset();
  journal = Open(&problem);
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_EQ(MarkersOf(replayed_.undecoded), Markers{1});
}

TEST_F(DeliveryJournalTest, PostingKeepsAWindowAndConfirmationsSettleEvents) {
  auto journal = Open();
  for (uint8_t marker = 1; marker <= 5; ++marker)
    Put(*journal, marker);
  const std::vector<JournalEvent> events = Decode(*journal, 5);
  ASSERT_TRUE(journal->Sync());
  journal->AddOutstanding(events);
  EXPECT_EQ(journal->Outstanding(), 5u);

  // Oldest first, up to the window; nothing twice.
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 3u);
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 0u);
  EXPECT_EQ(MarkersOf(link_.posts), (Markers{1, 2, 3}));
  // A confirmation settles its event and makes room in the window.
  journal->OnConfirmed(link_.sequences[1]);
  EXPECT_EQ(journal->Outstanding(), 4u);
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 1u);
  EXPECT_EQ(MarkersOf(link_.posts), (Markers{1, 2, 3, 4}));
  // An abandoned packet's event goes again, before the newer ones.
  journal->OnAbandoned(link_.sequences[0]);
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 1u);
  EXPECT_EQ(MarkersOf(link_.posts), (Markers{1, 2, 3, 4, 1}));
  // Stray numbers change nothing: the abandoned post's, an unknown one, and
  // a confirmed one abandoned.
  journal->OnConfirmed(link_.sequences[0]);
  journal->OnConfirmed(link_.sequence + 100);
  journal->OnAbandoned(link_.sequences[1]);
  EXPECT_EQ(journal->Outstanding(), 4u);
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 0u);
  // A link that refuses takes nothing; the event goes once it has room.
  journal->OnConfirmed(link_.sequences[2]);
  link_.room = 0;
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 0u);
  link_.room = -1;
  EXPECT_EQ(journal->PostOutstanding(link_, 3), 1u);
  EXPECT_EQ(MarkersOf(link_.posts), (Markers{1, 2, 3, 4, 1, 5}));
  EXPECT_EQ(journal->Outstanding(), 3u);

  // The confirmations are records: after a restart only the others go.
  ASSERT_TRUE(journal->Sync());
  journal.reset();
  journal = Open();
  EXPECT_EQ(MarkersOf(replayed_.unconfirmed), (Markers{1, 4, 5}));
}

// The event conversion over the journal: a zone-state file that a crash or a
// power cut left short is repaired at the next start, so that a report
// already decoded does not count as new.
class ZoneRepairTest : public ::testing::Test {
 protected:
  ZoneRepairTest() { state_.SetFirstNumber(1); }
  // A start; a conversion still running is destroyed first without a stop,
  // as a crash leaves it.
  void Start() {
    conversion_.reset();
    ConversionSettings settings{dir_.File("sost.mem"), dir_.Path() + "/", nullptr, {}};
    settings.journal.compactAtBytes = compactAtBytes_;
    conversion_ = std::make_unique<EventConversion>(state_, link_, window_, clock_, settings);
    conversion_->Open();
  }
  void PutAlarm(int device, int zone) {
    const stru_arb message =
        testing::Message({.device = device, .type = 2, .zones = testing::Zones({zone})});
    ASSERT_TRUE(conversion_->PutMessage(kSourceReceiverLibrary, message.data(), 23).accepted());
  }
  void Tick(uint32_t ms = 200) {
    clock_.Advance(ms);
    conversion_->Timer1Timer();
  }

  tessar::testing::TempDir dir_;
  platform::ManualClock clock_{0, {2024, 5, 3, 14, 5, 9, 250}};
  DriverState state_;
  FakeLink link_;
  RecordingConversionWindow window_;
  size_t compactAtBytes_ = DeliveryJournal::Settings{}.compactAtBytes;
  std::unique_ptr<EventConversion> conversion_;
};

TEST_F(ZoneRepairTest, AZoneStateFileLeftShortIsRepairedAndNoReportCountsTwice) {
  const struct {
    const char* name;
    std::function<uint64_t(uint64_t)> kept;  // of the file's bytes
  } cases[] = {
      {"emptied", [](uint64_t) { return uint64_t{0}; }},
      {"the last record torn", [](uint64_t size) { return size - kZoneRecordSize + 10; }},
  };
  Start();
  int device = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutAlarm(device, 3);
    PutAlarm(device + 1, 5);
    Tick();
    ASSERT_EQ(link_.posts.size(), 2u);
    link_.ConfirmAll(*conversion_);
    Tick();
    const Bytes stored = ReadBytes(dir_.File("sost.mem"));
    ASSERT_EQ(stored.size() % kZoneRecordSize, 0u);

    // The process dies; the zone-state file's last writes never reach the disk.
    conversion_.reset();
    std::filesystem::resize_file(dir_.File("sost.mem"), c.kept(stored.size()));
    Start();
    EXPECT_EQ(ReadBytes(dir_.File("sost.mem")), stored);
    EXPECT_EQ(conversion_->Zones().Image(), stored);

    // The same reports, after the repeat window: nothing new to tell.
    clock_.Advance(kRepeatWindowMs);
    PutAlarm(device, 3);
    PutAlarm(device + 1, 5);
    Tick();
    EXPECT_EQ(link_.posts.size(), 2u);
    EXPECT_TRUE(window_.errors.empty());
    link_.posts.clear();
    device += 2;
  }
}

TEST_F(ZoneRepairTest, AZoneRecordThatCouldNotBeWrittenIsKeptInTheJournalUntilItIs) {
  // A zone-state file larger than the journal grows in this test.
  Bytes image;
  for (int32_t key = 5000; key < 5100; ++key) {
    ZoneStateRecord record;
    record.key = key;
    record.changedAt = 45000;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    image.insert(image.end(), bytes, bytes + sizeof record);
  }
  // Compacted whenever nothing live is left.
  compactAtBytes_ = 0;
  const struct {
    const char* name;
    std::function<void()> then;
  } cases[] = {
      {"the process dies: the journal repairs the file", [this] { Start(); }},
      {"it goes on: the next compaction writes the whole image", [this] { Tick(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conversion_.reset();
    std::filesystem::remove(dir_.File(DeliveryJournal::kFileName));
    WriteBytes(dir_.File("sost.mem"), image);
    link_.posts.clear();
    Start();
    PutAlarm(1, 3);
    {
      // The journal has room, the zone-state file none for its new record.
      FileSizeLimit full(image.size() / 2);
      Tick();
      ASSERT_EQ(link_.posts.size(), 1u);
      link_.ConfirmAll(*conversion_);
      Tick();
    }
    EXPECT_EQ(ReadBytes(dir_.File("sost.mem")), image);

    c.then();
    EXPECT_EQ(conversion_->Zones().Records(), 101u);
    EXPECT_EQ(ReadBytes(dir_.File("sost.mem")), conversion_->Zones().Image());
    clock_.Advance(kRepeatWindowMs);
    PutAlarm(1, 3);
    Tick();
    EXPECT_EQ(link_.posts.size(), 1u);
  }
}

}  // namespace
}  // namespace tessar
