/*
 * Tests the event conversion end to end against a fake link, a recording window, a manual clock
 * and a temporary directory. Messages are put into the delivery journal, and each Tick advances
 * the clock and runs Timer1Timer, which decodes accepted messages into event or measurement
 * payloads, stores zone state in sost.mem and posts them until the link confirms them. The fixture
 * rebuilds the conversion in Start to act out a restart without a clean stop, so tests can check
 * what survives in the journal. Cases cover offline waiting, full storage, acceptance times, the
 * repeat window, refused and abandoned posts, spool intake, metrics and elapsed-time text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/ole_date.h"
#include "conversion/decoding_cycle.h"
#include "conversion_support.h"
#include "test_support.h"

namespace tessar {
namespace {

using testing::FakeLink;
using testing::FilesEndingWith;
using testing::FileSizeLimit;
using testing::Message;
using testing::ParseEvent;
using testing::ParseMeasurement;
using testing::ReadBytes;
using testing::RecordingConversionWindow;
using testing::SetModified;
using testing::WriteBytes;
using testing::Zones;

// Builds the payload a spool file holds for one object: an EventRecord with only its tag and
// object number set, as a CMD_EVENT payload. The intake test compares the first post byte for byte
// against it.
CodedPayload EventOf(int32_t objectNumber) {
  EventRecord record;
  record.recordTag = kEventRecordTag;
  record.objectNumber = objectNumber;
  return {CMD_EVENT, EventPayload(record)};
}

class EventConversionTest : public ::testing::Test {
 protected:
  // The first number is set on the shared DriverState before the first Start; the state, link,
  // window, clock and metrics all outlive every restart the fixture makes.
  EventConversionTest() {
    state_.SetFirstNumber(1);
    Start();
  }

  // A start of the driver. A conversion already running is destroyed first
  // without a stop, as a crash or a power cut leaves it.
  void Start() {
    // Resetting first drops the old conversion without calling any stop method, so the next
    // instance sees only what the old one wrote to the journal and sost.mem.
    conversion_.reset();
    // Zone state goes to sost.mem, and spool files are looked for under the directory path with a
    // trailing slash; journalDirectory_ is an empty string unless a test sets it before calling
    // Start.
    ConversionSettings settings{dir_.File("sost.mem"), dir_.Path() + "/", &metrics_, {}};
    settings.journal.directory = journalDirectory_;
    conversion_ = std::make_unique<EventConversion>(
        state_, link_, window_, clock_, settings,
        [this](const std::string& line) { failures_.push_back(line); });
    // If the journal cannot be opened here, the error goes to the window and later ticks try
    // again, as the blocker test shows.
    conversion_->Open();
  }

  // Puts a message as if it came from the receiver library and expects it to be accepted; the
  // returned Ticket carries the lsn that WaitDurable takes.
  DeliveryJournal::Ticket Put(const stru_arb& message) {
    const DeliveryJournal::Ticket ticket = conversion_->PutMessage(
        kSourceReceiverLibrary, message.data(), static_cast<int32_t>(message.size()));
    EXPECT_TRUE(ticket.accepted());
    return ticket;
  }
  // A message whose zone report is new each time it is called with a new device.
  DeliveryJournal::Ticket PutAlarm(int device, std::initializer_list<int> zones = {3}) {
    // For device 37 with the default zone list, the posted event has object number 10037 and zone
    // 3.
    return Put(Message({.device = device, .type = 2, .zones = Zones(zones)}));
  }
  // The clock moves before Timer1Timer, because retry delays and the repeat window are measured on
  // this clock; Tick(0) runs the timer without moving time.
  void Tick(uint32_t ms = 200) {
    clock_.Advance(ms);
    conversion_->Timer1Timer();
  }
  // Tests compare this value with exact equality against the time fields of posted records.
  double Now() const { return ToOleDate(clock_.LocalNow()); }
  std::vector<int32_t> PostedObjects() const {
    std::vector<int32_t> objects;
    // Events and measurements are parsed by different readers, so each post is dispatched on its
    // code; the unary plus reads the field as a plain value.
    for (const CodedPayload& post : link_.posts)
      objects.push_back(post.code == CMD_EVENT ? +ParseEvent(post.payload).objectNumber
                                               : +ParseMeasurement(post.payload).objectNumber);
    return objects;
  }
  std::vector<std::string> SpoolFiles() const { return FilesEndingWith(dir_.Path(), ".dd8"); }
  // A spool file as earlier versions wrote them, modified at `seconds`.
  void PutSpoolFile(const std::string& name, int32_t objectNumber, int64_t seconds) {
    // The modification time in seconds sets the intake order: the intake test posts 20001 (1000)
    // before 20002 (2000) and 20003 (3000), whatever the file names.
    WriteBytes(dir_.File(name), SpoolFileContent(EventOf(objectNumber)));
    SetModified(dir_.File(name), seconds);
  }

  tessar::testing::TempDir dir_;
  std::string journalDirectory_;
  // Starts at zero milliseconds with a fixed local time, so Now() values are the same on every
  // run.
  platform::ManualClock clock_{0, {2024, 5, 3, 14, 5, 9, 250}};
  DriverState state_;
  FakeLink link_;
  RecordingConversionWindow window_;
  std::vector<std::string> failures_;
  DriverMetrics metrics_;
  std::unique_ptr<EventConversion> conversion_;
};

// Online, a single tick decodes, stores and posts the alarm.
TEST_F(EventConversionTest, OnlineAZoneChangeIsPostedAndStoredInTheSameTick) {
  PutAlarm(37);
  conversion_->Timer1Timer();
  const auto posts = link_.posts;
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, CMD_EVENT);
  ASSERT_EQ(posts[0].payload.size(), 27u);
  EXPECT_EQ(posts[0].payload[0], 23);
  EXPECT_EQ(Bytes(posts[0].payload.begin() + 3, posts[0].payload.begin() + 8),
            (Bytes{4, '1', '1', '3', '0'}));
  const EventRecord record = ParseEvent(posts[0].payload);
  EXPECT_EQ(+record.objectNumber, 10037);
  EXPECT_EQ(+record.zone, 3);
  // The time equals Now() because the clock did not move between acceptance and decoding.
  EXPECT_EQ(+record.time, Now());
  // One zone record has been written to sost.mem before the post is confirmed.
  EXPECT_EQ(ReadBytes(dir_.File("sost.mem")).size(), 29u);
  // Posted and kept until the server confirms it.
  EXPECT_EQ(conversion_->Journal().Outstanding(), 1u);
  link_.ConfirmAll(*conversion_);
  EXPECT_EQ(conversion_->Journal().Outstanding(), 0u);
}

TEST_F(EventConversionTest, OfflineEventsWaitInTheJournalAndGoOutInOrderOnline) {
  link_.online = false;
  PutAlarm(37);
  Tick();
  // Type 4 with raw zone bytes decodes into a measurement, not an event; it goes out second with a
  // 23-byte payload.
  Put(Message({.device = 38, .type = 4, .zones = {0x0B, 0xC8, 0x11, 0, 0, 0, 0x20, 0}}));
  PutAlarm(39);
  Tick();
  Tick();
  EXPECT_TRUE(link_.posts.empty());
  // No spool files any more: the events wait in the journal.
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(conversion_->Journal().Outstanding(), 3u);
  EXPECT_EQ(metrics_.undeliveredEvents.load(), 3);

  link_.online = true;
  // One tick posts all three in the order they were accepted.
  Tick();
  ASSERT_EQ(link_.posts.size(), 3u);
  EXPECT_EQ(PostedObjects(), (std::vector<int32_t>{10037, 10038, 10039}));
  EXPECT_EQ(link_.posts[1].code, CMD_MEASUREMENT);
  EXPECT_EQ(link_.posts[1].payload.size(), 23u);
  // Posted once: the next tick waits for the confirmations.
  Tick();
  EXPECT_EQ(link_.posts.size(), 3u);
  link_.ConfirmAll(*conversion_);
  // With everything confirmed, nothing is posted again and the undelivered count drops to zero.
  Tick();
  EXPECT_EQ(link_.posts.size(), 3u);
  EXPECT_EQ(metrics_.undeliveredEvents.load(), 0);
}

TEST_F(EventConversionTest, NothingIsPostedOrStoredBeforeItsDecodedRecordIsDurable) {
  PutAlarm(1);
  const double acceptedAt = Now();
  {
    // The disk is full: the journal cannot store the tick's records.
    FileSizeLimit full(conversion_->Journal().FileBytes());
    Tick();
    EXPECT_TRUE(link_.posts.empty());
    EXPECT_EQ(conversion_->Journal().Outstanding(), 0u);
    // sost.mem stays empty, so zone state is never written ahead of the journal.
    EXPECT_TRUE(ReadBytes(dir_.File("sost.mem")).empty());
    ASSERT_EQ(window_.errors.size(), 1u);
    EXPECT_NE(window_.errors[0].find("cannot store"), std::string::npos) << window_.errors[0];
    EXPECT_FALSE(metrics_.storageAvailable.load());
    EXPECT_EQ(metrics_.storageFailures.load(), 1u);
    // Nothing new is accepted meanwhile.
    EXPECT_FALSE(conversion_->CanAccept());
    const stru_arb message = Message({.device = 2, .type = 2, .zones = Zones({3})});
    EXPECT_FALSE(conversion_->PutMessage(kSourceTcpService, message.data(), 23).accepted());
    // The retry fails again and is not reported twice.
    Tick(1000);
    EXPECT_TRUE(link_.posts.empty());
    EXPECT_EQ(window_.errors.size(), 1u);
  }
  // Once the limit is lifted, the next retry succeeds, and the event keeps the time it was
  // accepted rather than the time it was decoded.
  Tick(1000);
  ASSERT_EQ(link_.posts.size(), 1u);
  EXPECT_EQ(+ParseEvent(link_.posts[0].payload).time, acceptedAt);
  EXPECT_EQ(ReadBytes(dir_.File("sost.mem")).size(), 29u);
  EXPECT_TRUE(metrics_.storageAvailable.load());
  EXPECT_TRUE(conversion_->CanAccept());
}

TEST_F(EventConversionTest, EventsCarryTheTimeTheirMessageWasAccepted) {
  {
    SCOPED_TRACE("decoded ticks later");
    PutAlarm(1);
    const double alarmAt = Now();
    // The alarm is accepted at T and the measurement at T+5 s; both are decoded at T+10 s, and
    // each keeps its own acceptance time.
    clock_.Advance(5000);
    Put(Message({.device = 1, .type = 4, .zones = {0x0B, 0xC8, 0x11, 0, 0, 0, 0x20, 0}}));
    const double measurementAt = Now();
    Tick(5000);
    ASSERT_EQ(link_.posts.size(), 2u);
    EXPECT_EQ(+ParseEvent(link_.posts[0].payload).time, alarmAt);
    EXPECT_EQ(+ParseMeasurement(link_.posts[1].payload).time, measurementAt);
    link_.ConfirmAll(*conversion_);
    Tick();
  }
  {
    SCOPED_TRACE("decoded after a crash and an hour");
    // WaitDurable makes sure the message is on disk before Start drops the conversion; the restart
    // then decodes it an hour later with its original time.
    EXPECT_TRUE(conversion_->WaitDurable(PutAlarm(2).lsn, nullptr));
    const double acceptedAt = Now();
    Start();
    clock_.Advance(3600 * 1000);
    Tick();
    // The first two posts are still in the list, so the restored event is the third.
    ASSERT_EQ(link_.posts.size(), 3u);
    EXPECT_EQ(+ParseEvent(link_.posts[2].payload).objectNumber, 10002);
    EXPECT_EQ(+ParseEvent(link_.posts[2].payload).time, acceptedAt);
  }
}

// A report repeats the events of a change while it is accepted within the
// repeat window, however late it is decoded.
TEST_F(EventConversionTest, TheRepeatWindowCountsFromAcceptanceTimes) {
  // Each case posts a first alarm for a new device, advances by acceptedAfterMs, puts the same
  // report again, and only then advances to decodedAfterMs. For example, the first case accepts at
  // 50000 ms and decodes at 90000 ms, and the report still repeats.
  const struct {
    const char* name;
    uint32_t acceptedAfterMs;
    uint32_t decodedAfterMs;
    bool repeats;
  } cases[] = {
      {"accepted inside, decoded outside", 50000, 90000, true},
      {"accepted just inside", kRepeatWindowMs - 1, kRepeatWindowMs + 1000, true},
      {"accepted outside", kRepeatWindowMs, kRepeatWindowMs, false},
  };
  // A new device for each case keeps the zone state of earlier cases out of the next one.
  int device = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutAlarm(device);
    Tick(0);
    ASSERT_EQ(link_.posts.size(), 1u);
    clock_.Advance(c.acceptedAfterMs);
    PutAlarm(device);
    const double repeatedAt = Now();
    // The clock moves only by the remaining difference, so decoding happens decodedAfterMs after
    // the first post.
    Tick(c.decodedAfterMs - c.acceptedAfterMs);
    ASSERT_EQ(link_.posts.size(), c.repeats ? 2u : 1u);
    if (c.repeats) {
      const EventRecord repeated = ParseEvent(link_.posts[1].payload);
      EXPECT_EQ(+repeated.objectNumber, 10000 + device);
      EXPECT_EQ(+repeated.zone, 3);
      EXPECT_EQ(+repeated.time, repeatedAt);
    }
    // Confirming and clearing lets each case start with no posts and nothing outstanding.
    link_.ConfirmAll(*conversion_);
    link_.posts.clear();
    ++device;
  }
}

TEST_F(EventConversionTest, ARefusedPostGoesAtTheNextTickAndNothingTwice) {
  // The link takes only one post this tick, so the second waits for the next tick; setting room to
  // -1 then lets it through.
  link_.room = 1;
  PutAlarm(1);
  PutAlarm(2);
  Tick();
  ASSERT_EQ(PostedObjects(), std::vector<int32_t>{10001});
  link_.room = -1;
  Tick();
  EXPECT_EQ(PostedObjects(), (std::vector<int32_t>{10001, 10002}));
  link_.ConfirmAll(*conversion_);
  Tick();
  EXPECT_EQ(link_.posts.size(), 2u);
  EXPECT_EQ(conversion_->Journal().Outstanding(), 0u);
}

TEST_F(EventConversionTest, AnAbandonedPacketIsPostedAgainAndStrayConfirmationsChangeNothing) {
  PutAlarm(1);
  PutAlarm(2);
  Tick();
  ASSERT_EQ(link_.sequences.size(), 2u);
  // Sequence numbers the link never issued change nothing on confirmation or abandonment, so both
  // posts stay outstanding.
  conversion_->OnConfirmed(link_.sequences[1] + 100);
  conversion_->OnAbandoned(link_.sequences[1] + 100);
  EXPECT_EQ(conversion_->Journal().Outstanding(), 2u);
  // The session gave the first one up: it goes again, with a new number.
  conversion_->OnAbandoned(link_.sequences[0]);
  Tick();
  EXPECT_EQ(PostedObjects(), (std::vector<int32_t>{10001, 10002, 10001}));
  // The old number no longer stands for it.
  conversion_->OnConfirmed(link_.sequences[0]);
  EXPECT_EQ(conversion_->Journal().Outstanding(), 2u);
  // Confirming the resent post's new number and the second post's number clears both.
  conversion_->OnConfirmed(link_.sequences[2]);
  conversion_->OnConfirmed(link_.sequences[1]);
  EXPECT_EQ(conversion_->Journal().Outstanding(), 0u);
}

TEST_F(EventConversionTest, UnconfirmedEventsGoAgainAfterACrashBeforeAnythingNewer) {
  for (int device = 1; device <= 3; ++device)
    PutAlarm(device);
  Tick();
  ASSERT_EQ(link_.sequences.size(), 3u);
  // Only the first post is confirmed. After the restart, 10002 and 10003 go again, ahead of the
  // new 10004.
  conversion_->OnConfirmed(link_.sequences[0]);
  // The tick makes the confirmation durable.
  Tick();
  Start();
  // Clearing leaves only the posts made after the restart to compare.
  link_.posts.clear();
  PutAlarm(4);
  Tick();
  EXPECT_EQ(PostedObjects(), (std::vector<int32_t>{10002, 10003, 10004}));
}

TEST_F(EventConversionTest, SpoolFilesOfEarlierVersionsAreTakenInAndDeletedOnceDurable) {
  PutSpoolFile("5265C00.dd8", 20002, 2000);
  PutSpoolFile("A4CB7FFF.dd8", 20001, 1000);
  PutSpoolFile("1278D702.dd8", 20003, 3000);
  // A file without the .dd8 ending is left untouched.
  WriteBytes(dir_.File("notes.txt"), {1, 2, 3, 4});
  Start();
  // Start counts the three spool files it finds.
  EXPECT_EQ(metrics_.spoolFiles.load(), 3);
  link_.online = false;
  Tick();
  // Taken into the journal while offline and deleted.
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(ReadBytes(dir_.File("notes.txt")), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(conversion_->Journal().Outstanding(), 3u);
  EXPECT_EQ(metrics_.spoolResent.load(), 3u);
  EXPECT_EQ(metrics_.spoolFiles.load(), 0);
  // Oldest first when online, like any other event, and before newer ones.
  link_.online = true;
  PutAlarm(1);
  Tick();
  EXPECT_EQ(PostedObjects(), (std::vector<int32_t>{20001, 20002, 20003, 10001}));
  // The first post is the spool file's payload unchanged.
  EXPECT_EQ(link_.posts[0].payload, EventOf(20001).payload);
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(EventConversionTest, AnUnreadableSpoolFileIsReportedAndTheOthersStillGo) {
  PutSpoolFile("5265C00.dd8", 20002, 1000);
  PutSpoolFile("5265C01.dd8", 20001, 2000);
  Start();
  // Listed at the start, then a directory under its name: it cannot be read.
  std::filesystem::remove(dir_.File("5265C00.dd8"));
  std::filesystem::create_directory(dir_.File("5265C00.dd8"));
  PutAlarm(2);
  // The unreadable file is reported once, by name, while the alarm still goes out; the readable
  // spool event follows at the next tick, and the directory is left in place.
  Tick();
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_NE(window_.errors[0].find("5265C00.dd8"), std::string::npos) << window_.errors[0];
  EXPECT_EQ(PostedObjects(), std::vector<int32_t>{10002});
  Tick();
  EXPECT_EQ(PostedObjects(), (std::vector<int32_t>{10002, 20001}));
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"5265C00.dd8"});
}

TEST_F(EventConversionTest, AJournalThatCannotBeOpenedIsReportedAndTriedAgainByTheTicks) {
  // A regular file named blocker makes it impossible to create the journal path beneath it.
  WriteBytes(dir_.File("blocker"), {1});
  journalDirectory_ = dir_.File("blocker/journal/");
  Start();
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_NE(window_.errors[0].find("blocker/journal/"), std::string::npos) << window_.errors[0];
  EXPECT_FALSE(conversion_->CanAccept());
  const stru_arb message = Message({.device = 1, .type = 2, .zones = Zones({3})});
  EXPECT_FALSE(conversion_->PutMessage(kSourceReceiverLibrary, message.data(), 23).accepted());
  std::filesystem::remove(dir_.File("blocker"));
  // After the blocker is removed, the reopen is tried only once a full second has passed: 999 ms
  // is not enough, but 1 ms more is.
  Tick(999);
  EXPECT_FALSE(conversion_->CanAccept());
  Tick(1);
  EXPECT_TRUE(conversion_->CanAccept());
  // The reopened journal creates tessard.journal in the configured directory.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("blocker/journal/tessard.journal")));
  PutAlarm(1);
  Tick();
  EXPECT_EQ(PostedObjects(), std::vector<int32_t>{10001});
}

TEST_F(EventConversionTest, ATickDrainsAFullJournalInOrder) {
  const size_t most = DeliveryJournal::kMostUndecoded;
  // Ten thousand new transmitters, each reporting one zone.
  for (size_t i = 0; i < most; ++i)
    Put(Message({.device = static_cast<int>(i % 4096),
                 .type = 2,
                 .subaddress = static_cast<uint8_t>(i / 4096),
                 .zones = Zones({1})}));
  const stru_arb extra = Message({.device = 1, .type = 2, .zones = Zones({9})});
  // While the journal holds kMostUndecoded undecoded messages, one more is refused with kFull.
  EXPECT_EQ(conversion_->PutMessage(kSourceTcpService, extra.data(), 23).outcome,
            DeliveryJournal::PutOutcome::kFull);
  EXPECT_EQ(conversion_->Journal().Undecoded(), most);
  // One tick decodes everything but posts only kPostWindow events.
  Tick();
  EXPECT_EQ(metrics_.incomingQueueMessages.load(), 0);
  // At most a window of posts waits for confirmations at any time.
  EXPECT_EQ(link_.posts.size(), EventConversion::kPostWindow);
  // Each round confirms the window so the next one can be posted; the 100-tick cap stops the loop
  // if draining stalls.
  for (int ticks = 0; link_.posts.size() < most && ticks < 100; ++ticks) {
    link_.ConfirmAll(*conversion_);
    Tick();
  }
  ASSERT_EQ(link_.posts.size(), most);
  for (size_t i = 0; i < most; ++i) {
    const EventRecord record = ParseEvent(link_.posts[i].payload);
    ASSERT_EQ(+record.objectNumber, static_cast<int32_t>(10000 + i % 4096)) << i;
    ASSERT_EQ(static_cast<size_t>(record.subaddress), i / 4096) << i;
  }
  EXPECT_EQ(conversion_->Zones().Records(), most);
  // The zone file on disk matches the in-memory image byte for byte.
  EXPECT_EQ(ReadBytes(dir_.File("sost.mem")), conversion_->Zones().Image());
  // Once the journal is drained, the message refused earlier is accepted.
  EXPECT_TRUE(conversion_->PutMessage(kSourceTcpService, extra.data(), 23).accepted());
}

// What the conversion counts for the metrics: payloads made by decoding,
// spool files taken in, and after each tick the messages waiting to be
// decoded, the events waiting for confirmation, the journal's size and the
// zone records.
TEST_F(EventConversionTest, MetricsFollowDecodingTheJournalAndTheSpoolFiles) {
  const int64_t emptyJournal = metrics_.journalBytes.load();
  // An empty journal already takes bytes once it is opened.
  EXPECT_GT(emptyJournal, 0);
  PutAlarm(37);
  Put(Message({.device = 37, .type = 4, .zones = {0x0B, 0xC8, 0x11, 0, 0, 0, 0x20, 0}}));
  Tick();
  EXPECT_EQ(metrics_.incomingQueueMessages.load(), 0);
  EXPECT_EQ(metrics_.zoneRecords.load(), 1);
  EXPECT_EQ(metrics_.eventsPosted.load(), 1u);
  EXPECT_EQ(metrics_.measurementsPosted.load(), 1u);
  // Both the event and the measurement count as undelivered until they are confirmed.
  EXPECT_EQ(metrics_.undeliveredEvents.load(), 2);
  EXPECT_GT(metrics_.journalBytes.load(), emptyJournal);
  link_.ConfirmAll(*conversion_);
  Tick();
  EXPECT_EQ(metrics_.undeliveredEvents.load(), 0);

  // Accepted and durable, not yet decoded, when the process dies.
  EXPECT_TRUE(conversion_->WaitDurable(PutAlarm(38).lsn, nullptr));
  Start();
  // The restarted conversion counts the durable, undecoded message when it opens.
  EXPECT_EQ(metrics_.incomingQueueMessages.load(), 1);
  Tick();
  EXPECT_EQ(metrics_.incomingQueueMessages.load(), 0);
  EXPECT_EQ(metrics_.eventsPosted.load(), 2u);
  link_.ConfirmAll(*conversion_);

  // Found by the occasional scan and taken in; not made by decoding.
  PutSpoolFile("5265C00.dd8", 20001, 1000);
  // A tick as long as the rescan interval triggers the scan that finds the new file.
  Tick(SpoolDirectory::kRescanIntervalMs);
  EXPECT_EQ(metrics_.spoolResent.load(), 1u);
  EXPECT_EQ(metrics_.spoolFiles.load(), 0);
  EXPECT_EQ(metrics_.undeliveredEvents.load(), 1);
  // eventsPosted stays at two, since spool events are not made by decoding.
  EXPECT_EQ(metrics_.eventsPosted.load(), 2u);
  EXPECT_TRUE(metrics_.storageAvailable.load());
}

TEST_F(EventConversionTest, AnEmptyTickShowsTheElapsedTimeOnly) {
  // Last activity is set 1:02:03 before the clock's time; hours do not wrap at a day, so a day
  // later the text reads 25:02:03.
  conversion_->SetLastActivity(ToOleDate({2024, 5, 3, 13, 3, 6, 250}));
  Tick(0);
  Tick(24 * 3600 * 1000);
  EXPECT_EQ(window_.elapsed, (std::vector<std::string>{"1:02:03", "25:02:03"}));
  EXPECT_TRUE(link_.posts.empty());
  EXPECT_TRUE(window_.errors.empty());
}

TEST(ElapsedText, FormatsHoursMinutesAndSeconds) {
  // Seconds are cut to whole values (59.999 s gives 0:00:59), hours are not wrapped at 24, and a
  // target before the start gives 0:00:00.
  const double start = ToOleDate({2024, 5, 3, 12, 0, 0, 0});
  const struct {
    double to;
    const char* text;
  } cases[] = {
      {start, "0:00:00"},
      {ToOleDate({2024, 5, 3, 12, 0, 59, 999}), "0:00:59"},
      {ToOleDate({2024, 5, 3, 23, 59, 59, 0}), "11:59:59"},
      {ToOleDate({2024, 5, 4, 12, 0, 5, 0}), "24:00:05"},
      {ToOleDate({2024, 6, 3, 13, 0, 5, 0}), "745:00:05"},
      {ToOleDate({2024, 5, 3, 11, 0, 0, 0}), "0:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ElapsedText(start, c.to), c.text) << c.text;
}

}  // namespace
}  // namespace tessar
