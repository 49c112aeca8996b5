// The supervision tick against a fake receiver and a recording window.
#include "frame/supervision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>

#include "common/ole_date.h"
#include "fake_receiver.h"

namespace tessar {
namespace {

using testing::FakeReceiver;

struct RecordingWindow : FrameWindow {
  void ShowCounters(int32_t m, int32_t d) override {
    messages = m;
    duplicates = d;
  }
  void DrawStationIndicator(const IndicatorPixels& p) override { station.push_back(p); }
  void DrawServerIndicator(const IndicatorPixels& p) override { server.push_back(p); }
  void ReportError(const std::string& text) override { errors.push_back(text); }
  int32_t messages = -1;
  int32_t duplicates = -1;
  std::vector<IndicatorPixels> station;
  std::vector<IndicatorPixels> server;
  std::vector<std::string> errors;
};

struct Posted {
  int32_t code;
  Bytes payload;
};

SYSTEMTIME Receiver(const platform::LocalTime& t) {
  return Supervision::TimeRecordOf(t);
}

class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() : clock_(0, {2026, 12, 10, 9, 30, 15, 0}) {
    state_.SetPortText("12");
    receiver_.clock = Receiver(clock_.LocalNow());
    Restart();
  }

  // A supervision as at start: clock checked at every tick, nothing reported.
  void Restart() {
    supervision_ = std::make_unique<Supervision>(
        receiver_, state_, window_, clock_,
        Supervision::Links{
            .post =
                [this](int32_t code, const Bytes& payload) {
                  posted_.push_back({code, payload});
                },
            .canAccept = [this] { return queued_.size() < acceptable_; },
            .putMessage = [this](const uint8_t* bytes,
                                 size_t count) { queued_.emplace_back(bytes, bytes + count); },
            .warn = [this](const std::string& text) { warnings_.push_back(text); }});
  }

  void Tick() { supervision_->Timer3Timer(FakeReceiver::Handle(), 4, 2); }
  void Fetch() { supervision_->FetchTimer(FakeReceiver::Handle()); }

  // The receiver clock `seconds` off the computer's.
  SYSTEMTIME Off(int seconds) const {
    const double now = ToOleDate(clock_.LocalNow());
    return Receiver(*FromOleDate(now + seconds / 86400.0 + 1e-9));
  }

  FakeReceiver receiver_;
  DriverState state_;
  RecordingWindow window_;
  platform::ManualClock clock_;
  std::vector<Posted> posted_;
  std::vector<Bytes> queued_;
  std::vector<std::string> warnings_;
  // Messages accepted before nothing more can be (a full queue, storage that fails).
  size_t acceptable_ = 100;
  std::unique_ptr<Supervision> supervision_;
};

TEST_F(SupervisionTest, LinkChangesArePostedOnceEach) {
  Tick();
  EXPECT_TRUE(posted_.empty()) << "down at start, down now: nothing to report";
  EXPECT_TRUE(window_.station.empty()) << "the indicator stays blank";
  EXPECT_EQ(window_.messages, 4);
  EXPECT_EQ(window_.duplicates, 2);

  receiver_.activity = 1;
  Tick();
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].code, CMD_PORT_STATE);
  EXPECT_EQ(posted_[0].payload, (Bytes{0x05, 'C', 'O', 'M', '1', '2', 0x00, 0x01}));
  EXPECT_EQ(state_.ReceiverLinkState(), 1);
  // Drawn for the change and again for the step of the bar.
  ASSERT_EQ(window_.station.size(), 2u);
  EXPECT_EQ(window_.station.back(), DrawIndicator(true, 1));
  Tick();
  EXPECT_EQ(posted_.size(), 1u);

  receiver_.activity = 0;
  clock_.Advance(5000);
  Tick();
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[1].payload.back(), 0x00);
  EXPECT_EQ(window_.station.back(), DrawIndicator(false, 2));
  EXPECT_EQ(supervision_->LastActivityTime().second, 15) << "stops moving while down";
}

TEST_F(SupervisionTest, ActiveTicksAdvanceTheFrameAndTheActivityTime) {
  receiver_.activity = 1;
  for (int tick = 0; tick < 17; ++tick) {
    clock_.Advance(500);
    receiver_.clock = Receiver(clock_.LocalNow());
    Tick();
  }
  EXPECT_EQ(supervision_->StationFrame(), 0) << "after 17 active ticks";
  EXPECT_EQ(supervision_->LastActivityTime().second, clock_.LocalNow().second);
}

TEST_F(SupervisionTest, TheClockIsSetWhenMoreThanTwoSecondsOff) {
  receiver_.activity = 1;
  struct Case {
    int offSeconds;
    bool set;
  } cases[] = {{0, false}, {2, false}, {-2, false}, {3, true}, {-3, true}, {3600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offSeconds);
    Restart();
    receiver_.setTimes.clear();
    receiver_.clock = Off(c.offSeconds);
    Tick();
    ASSERT_EQ(receiver_.setTimes.size(), c.set ? 1u : 0u);
    if (c.set) {
      const SYSTEMTIME& t = receiver_.setTimes[0];
      EXPECT_EQ(t.wYear, 2026);
      EXPECT_EQ(t.wHour, 9);
      EXPECT_EQ(t.wMinute, 30);
      EXPECT_EQ(t.wSecond, 15);
      EXPECT_EQ(t.wDayOfWeek, 4) << "Thursday";
    }
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(SupervisionTest, AClockThatIsNoDateIsSetAndMessagesStillCome) {
  receiver_.activity = 1;
  SYSTEMTIME zeros{};
  SYSTEMTIME month13 = receiver_.clock;
  month13.wMonth = 13;
  SYSTEMTIME hour24 = receiver_.clock;
  hour24.wHour = 24;
  for (const SYSTEMTIME& clock : {zeros, month13, hour24}) {
    SCOPED_TRACE(std::to_string(clock.wMonth) + "/" + std::to_string(clock.wHour));
    Restart();
    receiver_.setTimes.clear();
    queued_.clear();
    receiver_.clock = clock;
    receiver_.messages.push_back(Bytes(13, 0x42));
    Tick();
    ASSERT_EQ(receiver_.setTimes.size(), 1u);
    EXPECT_EQ(receiver_.setTimes[0].wMinute, 30);
    EXPECT_EQ(queued_.size(), 1u);
  }
}

TEST_F(SupervisionTest, AClockThatCannotBeReadIsLeftAlone) {
  receiver_.activity = 1;
  receiver_.getTimeResult = 0;
  receiver_.clock = Off(3600);
  Tick();
  EXPECT_TRUE(receiver_.setTimes.empty());
  EXPECT_EQ(supervision_->ClockBackOffMs(), 0u);
}

// A receiver that does not take its clock: the clock is left alone 60 s after
// a failed set or after a check that finds a set did not take, then twice as
// long each time up to an hour; one message is taken at every tick all along,
// and the series is reported once.
TEST_F(SupervisionTest, AClockThatIsNotTakenIsLeftAloneLongerEachTime) {
  constexpr int64_t kSettle = kClockSettleMs;
  struct Case {
    const char* name;
    int setResult;
    bool noDate;
    // What the back-off adds to each interval between two sets: a set that
    // returned done is checked once more, kClockSettleMs later.
    int64_t extra;
    const char* reason;
  } cases[] = {
      {"the set fails (refused with 0x15, or unanswered)", 0, false, 0, "setting its clock fails"},
      {"the set is refused with 0x18", 1, false, kSettle, "stays off after being set"},
      {"no date, the set fails", 0, true, 0, "setting its clock fails"},
      {"no date, the set is refused with 0x18", 1, true, kSettle, "stays off after being set"},
  };
  const int64_t expectedIntervals[] = {60'000,  120'000,   240'000,   480'000,
                                       960'000, 1'920'000, 3'600'000, 3'600'000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    receiver_.activity = 1;
    receiver_.setTimes.clear();
    receiver_.setTimeResult = c.setResult;
    warnings_.clear();
    queued_.clear();
    acceptable_ = SIZE_MAX;
    std::vector<uint64_t> setAt;
    size_t ticks = 0;
    while (setAt.size() < std::size(expectedIntervals) + 1) {
      receiver_.clock = c.noDate ? SYSTEMTIME{} : Off(3600);
      receiver_.messages.push_back(Bytes(13, 0x07));
      const size_t before = receiver_.setTimes.size();
      Tick();
      ++ticks;
      if (receiver_.setTimes.size() != before)
        setAt.push_back(clock_.MonotonicMs());
      clock_.Advance(500);
      window_.station.clear();
    }
    for (size_t i = 0; i < std::size(expectedIntervals); ++i) {
      EXPECT_EQ(static_cast<int64_t>(setAt[i + 1] - setAt[i]), expectedIntervals[i] + c.extra)
          << "interval " << i;
    }
    EXPECT_EQ(supervision_->ClockBackOffMs(), kClockBackOffMostMs);
    EXPECT_EQ(queued_.size(), ticks) << "a message at every tick";
    ASSERT_EQ(warnings_.size(), 1u) << "one report per series";
    EXPECT_NE(warnings_[0].find("COM12 does not take the clock"), std::string::npos)
        << warnings_[0];
    EXPECT_NE(warnings_[0].find(c.reason), std::string::npos) << warnings_[0];
    EXPECT_NE(warnings_[0].find("again in 60 s"), std::string::npos) << warnings_[0];
  }
}

// A check that finds the clock right ends the series: the next time it is
// off it is set at once, and a refusal then starts over at 60 s and is
// reported again.
TEST_F(SupervisionTest, AClockFoundRightEndsTheBackOff) {
  receiver_.activity = 1;
  receiver_.setTimeResult = 0;
  receiver_.clock = Off(3600);
  Tick();
  clock_.Advance(kClockBackOffFirstMs);
  receiver_.clock = Off(3600);
  Tick();
  ASSERT_EQ(receiver_.setTimes.size(), 2u);
  ASSERT_EQ(supervision_->ClockBackOffMs(), 2 * kClockBackOffFirstMs);

  // The operator sets the receiver clock by hand meanwhile.
  clock_.Advance(2 * kClockBackOffFirstMs - 500);
  receiver_.clock = Off(3600);
  Tick();
  EXPECT_EQ(receiver_.setTimes.size(), 2u) << "still left alone";
  clock_.Advance(500);
  receiver_.clock = Off(1);
  Tick();
  EXPECT_EQ(supervision_->ClockBackOffMs(), 0u);
  EXPECT_EQ(receiver_.setTimes.size(), 2u);

  clock_.Advance(500);
  receiver_.clock = Off(-30);
  Tick();
  EXPECT_EQ(receiver_.setTimes.size(), 3u) << "set at once";
  EXPECT_EQ(supervision_->ClockBackOffMs(), kClockBackOffFirstMs);
  EXPECT_EQ(warnings_.size(), 2u) << "a new series, reported again";
}

TEST_F(SupervisionTest, ASetThatTakesIsCheckedOnceAndNothingIsReported) {
  receiver_.activity = 1;
  receiver_.setTakes = true;
  receiver_.clock = Off(-600);
  for (int tick = 0; tick < 10; ++tick) {
    Tick();
    clock_.Advance(500);
    // The receiver clock runs on as the computer's does.
    receiver_.clock = Off(Supervision::ClockOf(receiver_.clock) ? 0 : -600);
  }
  EXPECT_EQ(receiver_.setTimes.size(), 1u);
  EXPECT_EQ(supervision_->ClockBackOffMs(), 0u);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(SupervisionTest, OneMessagePerTickAndNoneWhileNothingCanBeAccepted) {
  receiver_.activity = 1;
  for (int i = 0; i < 5; ++i)
    receiver_.messages.push_back(Bytes(13, static_cast<uint8_t>(i)));
  acceptable_ = 2;
  for (int tick = 0; tick < 4; ++tick)
    Tick();
  ASSERT_EQ(queued_.size(), 2u);
  EXPECT_EQ(receiver_.messages.size(), 3u) << "the rest stay in the receiver";
  // A 13-byte record is accepted as 23 bytes, the rest zero.
  EXPECT_EQ(queued_[1],
            (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  acceptable_ = 100;
  for (int tick = 0; tick < 5; ++tick)
    Tick();
  EXPECT_EQ(queued_.size(), 5u);
}

TEST_F(SupervisionTest, ANullSessionHasNoActivity) {
  receiver_.activity = 1;
  supervision_->Timer3Timer(nullptr, 0, 0);
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(window_.station.empty());
}

// The fetch step takes one message per call while the link is up (and a
// tick has told the server so) and the driver can accept it, and does nothing
// else of the tick: no link report, no indicator, no clock.
TEST_F(SupervisionTest, TheFetchStepTakesOneMessageAndNothingElse) {
  struct Case {
    const char* name;
    int activity;
    uint8_t linkStateTold;
    bool session;
    size_t acceptable;
    size_t taken;
  } cases[] = {
      {"link up", 1, 1, true, 100, 1},
      {"link up, not yet told by a tick", 1, 0, true, 100, 0},
      {"link down", 0, 1, true, 100, 0},
      {"no session", 1, 1, false, 100, 0},
      {"nothing can be accepted", 1, 1, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    state_.SetReceiverLinkState(c.linkStateTold);
    receiver_.activity = c.activity;
    receiver_.clock = Off(3600);
    receiver_.messages.assign(3, Bytes(13, 0x09));
    receiver_.getTimeCalls = 0;
    queued_.clear();
    acceptable_ = c.acceptable;
    supervision_->FetchTimer(c.session ? FakeReceiver::Handle() : nullptr);
    EXPECT_EQ(queued_.size(), c.taken);
    EXPECT_EQ(receiver_.messages.size(), 3 - c.taken);
    EXPECT_EQ(receiver_.getTimeCalls, 0);
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(window_.station.empty());
  }
}

TEST_F(SupervisionTest, FetchStepsBetweenTicksDrainTheReceiverInOrder) {
  receiver_.activity = 1;
  for (uint8_t i = 0; i < 12; ++i)
    receiver_.messages.push_back(Bytes(13, i));
  Tick();
  for (int step = 0; step < 5; ++step) {
    clock_.Advance(100);
    Fetch();
  }
  Tick();
  ASSERT_EQ(queued_.size(), 7u) << "one per tick, one per step";
  for (uint8_t i = 0; i < 7; ++i)
    EXPECT_EQ(queued_[i][0], i);
}

}  // namespace
}  // namespace tessar
