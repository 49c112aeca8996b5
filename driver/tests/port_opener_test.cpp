// Opening the receiver port again after a failed open: the back-off, what a
// cancel does to an attempt in progress, and the background thread.
#include "frame/port_opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tessar {
namespace {

CommSession* Session(uintptr_t n) {
  return reinterpret_cast<CommSession*>(n);
}

// The library's open and close as the opener sees them; thread-safe.
struct FakeOpens {
  PortOpener::Open Open() {
    return [this](int port, int* error) -> CommSession* {
      std::unique_lock lock(mutex);
      ports.push_back(port);
      if (block) {
        entered.set_value();
        lock.unlock();
        release.get_future().wait();
        lock.lock();
      }
      *error = 14;
      return succeedAt != 0 && ports.size() >= succeedAt ? Session(0x100 + ports.size()) : nullptr;
    };
  }
  PortOpener::Close Close() {
    return [this](CommSession* s) {
      std::lock_guard lock(mutex);
      closed.push_back(s);
    };
  }
  size_t Opens() {
    std::lock_guard lock(mutex);
    return ports.size();
  }

  std::mutex mutex;
  std::vector<int> ports;
  std::vector<CommSession*> closed;
  size_t succeedAt = 0;  // the attempt that opens; 0: none
  bool block = false;    // the next open waits for `release`
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(PortOpener, TheIntervalDoublesFromTwoSecondsToTen) {
  const PortOpener::Settings settings;
  std::vector<uint64_t> delays;
  for (uint32_t attempt = 1; attempt <= 6; ++attempt)
    delays.push_back(PortOpener::DelayAfter(attempt, settings));
  EXPECT_EQ(delays, (std::vector<uint64_t>{2000, 4000, 8000, 10000, 10000, 10000}));
}

// Driven by the clock: attempts come when due, measured from the end of the
// one before, and the session that opens is handed over once.
TEST(PortOpener, AttemptsComeWhenDueUntilOneOpens) {
  platform::ManualClock clock;
  FakeOpens opens;
  opens.succeedAt = 4;
  PortOpener opener(clock, opens.Open(), opens.Close(), {.background = false});
  opener.Begin(3);
  EXPECT_TRUE(opener.Retrying());
  const uint32_t steps[] = {1999, 1, 3999, 1, 7999, 1, 9999, 1};
  std::vector<size_t> opensAfterStep;
  CommSession* opened = nullptr;
  for (uint32_t ms : steps) {
    clock.Advance(ms);
    if (CommSession* s = opener.Poll())
      opened = s;
    opensAfterStep.push_back(opens.Opens());
  }
  EXPECT_EQ(opensAfterStep, (std::vector<size_t>{0, 1, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(opens.ports, (std::vector<int>{3, 3, 3, 3}));
  EXPECT_EQ(opened, Session(0x104));
  EXPECT_FALSE(opener.Retrying());
  clock.Advance(60000);
  EXPECT_EQ(opener.Poll(), nullptr) << "handed over once, and no further attempt";
  EXPECT_EQ(opens.Opens(), 4u);
  EXPECT_TRUE(opens.closed.empty());
}

TEST(PortOpener, ACancelledSeriesMakesNoFurtherAttempt) {
  platform::ManualClock clock;
  FakeOpens opens;
  PortOpener opener(clock, opens.Open(), opens.Close(), {.background = false});
  opener.Begin(3);
  opener.Cancel();
  clock.Advance(60000);
  EXPECT_EQ(opener.Poll(), nullptr);
  EXPECT_EQ(opens.Opens(), 0u);
  EXPECT_FALSE(opener.Retrying());
}

// On its thread: an attempt in progress when the series is cancelled (the
// operator stops the port while an open waits for a silent receiver) does not
// hold up the cancel, and the session it opens after all is closed, never
// handed over.
TEST(PortOpener, ASessionOpenedAfterTheCancelIsClosedOnTheOpenersThread) {
  FakeOpens opens;
  opens.succeedAt = 1;
  opens.block = true;
  PortOpener opener(platform::SystemClock(), opens.Open(), opens.Close(),
                    {.firstRetryMs = 1, .mostRetryMs = 1});
  opener.Begin(5);
  ASSERT_EQ(opens.entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  opener.Cancel();
  EXPECT_FALSE(opener.Retrying());
  {
    std::lock_guard lock(opens.mutex);
    opens.block = false;
  }
  opens.release.set_value();
  opener.Stop();
  EXPECT_EQ(opener.Poll(), nullptr);
  EXPECT_EQ(opens.closed, (std::vector<CommSession*>{Session(0x101)}));
}

TEST(PortOpener, OnItsThreadTheSessionArrivesAndStopEndsIt) {
  FakeOpens opens;
  opens.succeedAt = 3;
  PortOpener opener(platform::SystemClock(), opens.Open(), opens.Close(),
                    {.firstRetryMs = 1, .mostRetryMs = 4});
  opener.Begin(9);
  CommSession* opened = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (opened == nullptr && std::chrono::steady_clock::now() < deadline) {
    opened = opener.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(opened, Session(0x103));
  EXPECT_EQ(opener.Attempts(), 3u);
  opener.Stop();
  opener.Begin(9);
  EXPECT_FALSE(opener.Retrying()) << "nothing starts once stopped";
}

}  // namespace
}  // namespace tessar
