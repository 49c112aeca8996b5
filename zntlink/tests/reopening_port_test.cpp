// The session's port over the in-memory line: when its device fails it is
// opened again through the installed opener with everything applied again,
// and the modem thread's wait goes on across the swap.
#include "platform/reopening_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "link_fixture.h"
#include "memory_line.h"

namespace zntlink::testing {
namespace {

using std::chrono::seconds;

// Must equal the port number given to the installer, so that OpenSerialPort reaches the memory
// line.
constexpr int kPort = 5;
// The handle the port reports while no device is open.
constexpr uintptr_t kNoDevice = 0xFFFFFFFF;

// A zero wait polls the future without blocking.
bool Ready(std::future<uint32_t>& future, std::chrono::milliseconds wait) {
  return future.wait_for(wait) == std::future_status::ready;
}

class ReopeningPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installer in the fields routes this open to the memory line, so line counts it as the
    // first open.
    port = OpenSerialPort(kPort);
    ASSERT_NE(port, nullptr);
  }

  // Runs WaitEvent on its own thread, as the modem thread does, and returns
  // once it waits on the line.
  std::future<uint32_t> StartWaiter() {
    // The return waits until the line has exactly one event waiter, so callers act on a wait
    // already in progress.
    auto waiter = std::async(std::launch::async, [this] { return port->WaitEvent(); });
    EXPECT_TRUE(WaitUntil([&] { return line->EventWaiters() == 1; }));
    return waiter;
  }

  void FailTheDevice() {
    // One failing read is enough for DeviceFailed to report true.
    line->FailReads(1);
    uint8_t byte = 0;
    ASSERT_EQ(port->Read(&byte, 1), -1);
    ASSERT_TRUE(port->DeviceFailed());
  }

  std::shared_ptr<MemoryLine> line = std::make_shared<MemoryLine>();
  // line is declared before installer, which uses it, and installer before port, which opens
  // through it.
  MemoryPortInstaller installer{line, kPort};
  std::unique_ptr<ReopeningPort> port;
};

TEST_F(ReopeningPortTest, OnlyAFailedDeviceCountsAsFailed) {
  struct Case {
    const char* name;
    std::function<void(MemoryLine&)> prepare;
    std::function<void(SerialPort&)> use;
    bool failed;
  };
  const uint8_t frame[] = {0xFA, 0x01};
  uint8_t buffer[8];
  const Case cases[] = {
      {"read fails", [](MemoryLine& l) { l.FailReads(1); },
       [&](SerialPort& p) { EXPECT_EQ(p.Read(buffer, sizeof buffer), -1); }, true},
      {"write fails at once", [](MemoryLine& l) { l.FailWrites(WriteOutcome::kFailedAtStart, 1); },
       [&](SerialPort& p) { p.Write(frame, sizeof frame); }, true},
      {"write fails while busy",
       [](MemoryLine& l) { l.FailWrites(WriteOutcome::kFailedWhileBusy, 1); },
       [&](SerialPort& p) { p.Write(frame, sizeof frame); }, true},
      {"unplugged: the lines are gone", [](MemoryLine& l) { l.SetPresent(false); },
       [](SerialPort& p) { EXPECT_EQ(p.ModemStatus(), 0u); }, true},
      {"write runs out of time", [](MemoryLine& l) { l.FailWrites(WriteOutcome::kIncomplete, 1); },
       [&](SerialPort& p) { p.Write(frame, sizeof frame); }, false},
      {"silent receiver: the read runs out of time",
       [](MemoryLine& l) { l.receiver.SetFault(tessar::tools::Fault::kSilent, true); },
       [&](SerialPort& p) {
         p.Write(frame, sizeof frame);
         EXPECT_EQ(p.Read(buffer, sizeof buffer), 0);
       },
       false},
  };
  // After each case presence and the silent fault are restored. Only the four failed cases reopen,
  // so the expected total of 5 opens is the first open plus 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*line);
    c.use(*port);
    EXPECT_EQ(port->DeviceFailed(), c.failed);
    line->SetPresent(true);
    line->receiver.SetFault(tessar::tools::Fault::kSilent, false);
    if (c.failed) {
      ASSERT_TRUE(port->Reopen());
      EXPECT_FALSE(port->DeviceFailed()) << "the reopened device is a fresh one";
    }
  }
  EXPECT_EQ(line->OpenCount(), 5) << "one reopen per failure, none for a silent line";
}

TEST_F(ReopeningPortTest, ReopenAppliesEverythingAgainThroughTheOpener) {
  // The read and write total constants, 40 and 17, are the two values checked after the reopen.
  const PortTimeouts timeouts{0xFFFFFFFF, 0xFFFFFFFF, 40, 1, 17};
  port->SaveTimeouts();
  ASSERT_TRUE(port->ApplyLineSettings(19200));
  port->SetTimeouts(timeouts);
  port->Escape(kEscapeSetRts);
  port->Escape(kEscapeClearRts);
  port->SetEventMask(kEventCts | kEventDsr);
  FailTheDevice();
  {
    // The recorded settings are wiped under the line's mutex, so the checks below see only what
    // Reopen applied.
    std::lock_guard lock(line->mutex);
    line->baudRate = 0;
    line->timeouts = {};
    line->escapes.clear();
  }

  ASSERT_TRUE(port->Reopen());
  EXPECT_FALSE(port->DeviceFailed());
  EXPECT_TRUE(line->IsOpen());
  EXPECT_EQ(line->OpenCount(), 2);
  EXPECT_EQ(port->Handle(), 0x1234u);
  EXPECT_EQ(line->LastBaudRate(), 19200u);
  const PortTimeouts applied = line->LastTimeouts();
  EXPECT_EQ(applied.readTotalConstant, 40u);
  EXPECT_EQ(applied.writeTotalConstant, 17u);
  // Setting and then clearing RTS replays just the clear, the last state.
  EXPECT_EQ(line->Escapes(), std::vector<uint32_t>{kEscapeClearRts}) << "the last RTS state";
  EXPECT_EQ(line->EventMask(), kEventCts | kEventDsr);
  line->Inject({1, 2});
  uint8_t buffer[4];
  EXPECT_EQ(port->Read(buffer, sizeof buffer), 2);

  // A rate the device rejected is not remembered.
  EXPECT_FALSE(port->ApplyLineSettings(0));
  FailTheDevice();
  ASSERT_TRUE(port->Reopen());
  EXPECT_EQ(line->LastBaudRate(), 19200u);
}

TEST_F(ReopeningPortTest, AWaitInProgressGoesOnWithTheReopenedDevice) {
  port->SetEventMask(kEventCts);
  auto waiter = StartWaiter();
  FailTheDevice();
  ASSERT_TRUE(port->Reopen());
  ASSERT_TRUE(WaitUntil([&] { return line->EventWaiters() == 1; }))
      << "the wait goes on on the new device";
  // The swap alone does not wake the waiter; only an event raised on the new device does.
  EXPECT_FALSE(Ready(waiter, std::chrono::milliseconds(0)));
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(Ready(waiter, seconds(10)));
  EXPECT_EQ(waiter.get(), kEventCts);

  // Clearing the mask still ends the wait, and every later one at once.
  auto stopped = StartWaiter();
  port->SetEventMask(0);
  ASSERT_TRUE(Ready(stopped, seconds(10)));
  EXPECT_EQ(stopped.get(), 0u);
  // With the mask cleared, a later wait returns 0 at once instead of blocking.
  EXPECT_EQ(port->WaitEvent(), 0u);
}

TEST_F(ReopeningPortTest, AFailedReopenLeavesNothingOpenUntilTheDeviceReturns) {
  port->SetEventMask(kEventCts);
  auto waiter = StartWaiter();
  line->SetPresent(false);
  EXPECT_EQ(port->ModemStatus(), 0u);
  ASSERT_TRUE(port->DeviceFailed());
  // Twenty failed reopens open nothing; OpenCount stays at the first open.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string failure;
    ASSERT_FALSE(port->Reopen(&failure));
    EXPECT_EQ(failure, "COM5: not available");
  }
  EXPECT_TRUE(port->DeviceFailed());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(line->OpenCount(), 1);
  EXPECT_EQ(port->Handle(), kNoDevice);
  uint8_t byte = 0;
  // With no device every call gives its failure value, and ClearErrors also zeroes the queued
  // count.
  EXPECT_EQ(port->Read(&byte, 1), -1);
  EXPECT_EQ(port->Write(&byte, 1).outcome, WriteOutcome::kFailedAtStart);
  EXPECT_EQ(port->ModemStatus(), 0u);
  uint32_t queued = 99;
  EXPECT_EQ(port->ClearErrors(&queued), 0u);
  EXPECT_EQ(queued, 0u);
  EXPECT_FALSE(Ready(waiter, std::chrono::milliseconds(20))) << "waits for a device";

  line->SetPresent(true);
  ASSERT_TRUE(port->Reopen());
  EXPECT_FALSE(port->DeviceFailed());
  ASSERT_TRUE(WaitUntil([&] { return line->EventWaiters() == 1; }));
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(Ready(waiter, seconds(10)));
  EXPECT_EQ(waiter.get(), kEventCts);

  // Without a device the wait ends when the mask is cleared; closing then
  // has nothing left to close, and a closed port opens nothing again.
  line->SetPresent(false);
  auto missing = std::async(std::launch::async, [this] { return port->WaitEvent(); });
  // The device is absent again, so this reopen fails and the waiter has no device to wait on.
  ASSERT_FALSE(port->Reopen());
  port->SetEventMask(0);
  ASSERT_TRUE(Ready(missing, seconds(10)));
  EXPECT_EQ(missing.get(), 0u);
  // Close succeeds with nothing open; a closed port then refuses to reopen even with the device
  // present.
  EXPECT_TRUE(port->Close());
  line->SetPresent(true);
  EXPECT_FALSE(port->Reopen());
  EXPECT_FALSE(line->IsOpen());
}

// The modem thread waiting and reading the lines while the link thread fails
// and reopens the device over and over, and a close that clears the mask in
// the middle of a reopen.
TEST_F(ReopeningPortTest, SwapsUnderAWaitingModemThread) {
  constexpr int kReopens = 200;
  port->SetEventMask(kEventCts);
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread modem([&] {
    while (!stop) {
      // A 0 from WaitEvent ends no loop by itself; the loop ends only once stop is set.
      if (port->WaitEvent() != 0) {
        ++events;
        port->ModemStatus();
      }
    }
  });
  uint8_t byte = 0;
  for (int i = 0; i < kReopens; ++i) {
    line->FailReads(1);
    port->Read(&byte, 1);
    ASSERT_TRUE(port->Reopen());
    // Every tenth swap raises CTS and waits for the modem thread to count it, which shows the wait
    // survived the swaps.
    if (i % 10 == 0) {
      const int before = events;
      line->RaiseEvent(kEventCts);
      ASSERT_TRUE(WaitUntil([&] { return events > before; })) << i;
    }
  }
  // 200 reopens plus the first open give 201 opens.
  EXPECT_EQ(line->OpenCount(), kReopens + 1);
  FailTheDevice();
  // stop is set before the mask is cleared, so the modem thread leaves its loop once the 0 from
  // WaitEvent returns.
  stop = true;
  // Reopen runs at the same time as the mask clear; the clear must still hold on the device it
  // opens.
  auto reopen = std::async(std::launch::async, [this] { return port->Reopen(); });
  port->SetEventMask(0);
  EXPECT_TRUE(reopen.get());
  modem.join();
  EXPECT_EQ(line->EventMask(), 0u) << "the cleared mask stays cleared on the new device";
  EXPECT_TRUE(port->Close());
  EXPECT_FALSE(line->IsOpen());
}

}  // namespace
}  // namespace zntlink::testing
