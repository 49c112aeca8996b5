// The library end to end over a real pseudo-terminal: the POSIX port on the
// slave side, the receiver simulator serving the master side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "link_fixture.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "pty_receiver.h"
#include "timing.h"

namespace zntlink::testing {
namespace {

namespace fs = std::filesystem;
using tessar::tools::Fault;
using tessar::tools::PtyReceiver;
using tessar::tools::ReceiverSimulator;

// Matches the link the fixture creates as zntlog/COM7, so the session log's entries carry the
// prefix "COM7>".
constexpr int kPtyPort = 7;
const SYSTEMTIME kMessageTime = {2003, 7, 0, 9, 10, 30, 48, 0};
// Served as the local time through SetLocalTimeSourceForTesting, so every session-log timestamp
// and log-file name comes from this value rather than the wall clock.
const SYSTEMTIME kNow = {2026, 12, 4, 10, 9, 15, 0, 0};

// The descriptors the process has open.
// The process's open descriptors. A sanitizer's runtime may hold one of its
// own for an instant, so the counts are compared until they settle.
size_t OpenDescriptors() {
  // Each entry in /proc/self/fd is one open descriptor. Tests only compare two counts taken this
  // same way, so any descriptor the listing itself holds cancels out.
  const fs::directory_iterator all("/proc/self/fd");
  return static_cast<size_t>(std::distance(fs::begin(all), fs::end(all)));
}

// Elapsed whole milliseconds on the monotonic clock, used to bound how long recovery and close
// take.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Runs in a temporary directory holding zntlog/ with the port's link, as the
// driver runs in its home directory.
class PtyLinkTest : public ::testing::Test {
 protected:
  // The directory name carries the process id so that concurrent test processes do not share it,
  // and it is cleared first in case an earlier run left it behind.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("zntlink-pty-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "zntlog");
    previous_ = fs::current_path();
    // The library opens its link and writes its logs by relative paths, so the working directory
    // must be home_ before anything opens.
    fs::current_path(home_);
    // The test hooks and Timing() are process-wide; TearDown puts them back so later tests start
    // from the same state.
    ResetLogForTesting();
    SetDebugSinkForTesting([](const std::string&) {});
    SetLocalTimeSourceForTesting([] { return kNow; });
    // Short settle and read times keep failed exchanges and reopens in the tens of milliseconds
    // instead of the half second restored in TearDown.
    Timing().connectSettleMs = 2;
    Timing().readTimeoutMs = 40;
    receiver_.SetFirmware(2, 1, 0x12345678);
    receiver_.SetPowerStatus(0x06);
    std::string error;
    // The simulator must be serving the link before any test opens kPtyPort; a failed Start ends
    // the test here.
    ASSERT_TRUE(pty_.Start("zntlog/COM" + std::to_string(kPtyPort), &error)) << error;
  }

  void TearDown() override {
    // The session is closed before the simulator stops, so closing does not first see the link
    // drop.
    if (session_ != nullptr)
      ZNT_CloseComm(session_);
    pty_.Stop();
    SetLocalTimeSourceForTesting(nullptr);
    SetDebugSinkForTesting(nullptr);
    Timing().connectSettleMs = 10;
    Timing().readTimeoutMs = 500;
    // The directory is left before it is removed.
    fs::current_path(previous_);
    fs::remove_all(home_);
  }

  // ASSERT_NE returns from this helper only; callers carry on with session_ still null after a
  // failed open.
  void OpenFast() {
    int error = -1;
    session_ = ZNT_InitCommEx(kPtyPort, 9600, &error);
    ASSERT_NE(session_, nullptr) << "error " << error;
    LinkTimeouts t;
    ZNT_GetTimeouts(session_, &t);
    // Short query and idle waits make the link thread poll and retry the port quickly, which the
    // recovery tests count on.
    t.queryWait = 5;
    t.idleWait = 20;
    ZNT_SetTimeouts(session_, &t);
  }

  std::string Log(const char* name) { return ReadFile(home_ / "zntlog" / name); }

  std::string LinkPath() const { return "zntlog/COM" + std::to_string(kPtyPort); }

  // Keeps the debug lines from here on.
  void CaptureDebugLines() {
    // The sink runs on the library's threads while the test thread counts lines, so both sides
    // take debugMutex_.
    SetDebugSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(debugMutex_);
      debug_.push_back(line);
    });
  }
  size_t DebugLinesStartingWith(const std::string& prefix) {
    std::lock_guard lock(debugMutex_);
    return static_cast<size_t>(std::count_if(debug_.begin(), debug_.end(), [&](const auto& line) {
      // rfind with a start position of 0 matches only at the front, so this counts lines beginning
      // with prefix.
      return line.rfind(prefix, 0) == 0;
    }));
  }
  // Waits until the LINK thread has gone through `count` more idle waits,
  // each after a Connect that failed.
  bool WaitForIdleWaits(size_t count) {
    // The target is relative to the lines already seen, so idle waits from earlier phases count
    // toward nothing.
    const size_t target = DebugLinesStartingWith("Vertex_Idle") + count;
    return WaitUntil([&] { return DebugLinesStartingWith("Vertex_Idle") >= target; });
  }

  ReceiverSimulator receiver_;
  // pty_ keeps a reference to receiver_, which works because receiver_ is declared first and so is
  // constructed first.
  PtyReceiver pty_{receiver_};
  CommSession* session_ = nullptr;
  fs::path home_;
  fs::path previous_;
  std::mutex debugMutex_;
  std::vector<std::string> debug_;
};

TEST_F(PtyLinkTest, MissingPortsGiveError7AndADebugLineThatSaysWhy) {
  std::vector<std::string> debug;
  SetDebugSinkForTesting([&](const std::string& line) { debug.push_back(line); });
  // Port 0 is rejected before any device is tried. Port 199 maps to /dev/ttyS198, one below its
  // number, which does not exist.
  for (int port : {0, 199}) {
    int error = -1;
    EXPECT_EQ(ZNT_InitCommEx(port, 9600, &error), nullptr);
    EXPECT_EQ(error, ZNT_ERR_RESOURCE) << "port " << port;
  }
  // The sink is reset before `debug` goes out of scope, so no later line writes through a dangling
  // reference.
  SetDebugSinkForTesting([](const std::string&) {});
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "Port open failed: COM0: no device has this port number\n",
                       "Port open failed: /dev/ttyS198: No such file or directory\n"}));
}

TEST_F(PtyLinkTest, FailedOpensLeaveNoDescriptorOrSessionBehind) {
  struct Case {
    const char* name;
    int port;
    bool silent;
    int attempts;
    int error;
  };
  const Case cases[] = {
      {"missing port", 199, false, 50, ZNT_ERR_RESOURCE},
      // Each open waits out the three attempts of one request.
      {"silent receiver", kPtyPort, true, 5, ZNT_ERR_LINK},
  };
  // Baselines are taken once, before any case, so a descriptor or session leaked by any single
  // attempt shows as a difference.
  const size_t descriptors = OpenDescriptors();
  const size_t sessions = LiveSessionsForTesting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the fault on every case, false for the missing port, keeps each case independent of
    // the order in the table.
    receiver_.SetFault(Fault::kSilent, c.silent);
    for (int attempt = 0; attempt < c.attempts; ++attempt) {
      int error = -1;
      ASSERT_EQ(ZNT_InitCommEx(c.port, 9600, &error), nullptr) << attempt;
      ASSERT_EQ(error, c.error) << attempt;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(LiveSessionsForTesting(), sessions);
  }
}

TEST_F(PtyLinkTest, TheLinkComesBackWhenANewDeviceAppearsBehindTheSameLink) {
  CaptureDebugLines();
  OpenFast();
  // This count, with the device present and the session open, is what the count must return to
  // once a new device is serving.
  const size_t withDevice = OpenDescriptors();

  // The simulator goes away and its pseudo-terminal with it: the port fails,
  // the link goes down, and the port is tried again at each idle wait.
  pty_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session_) == 0; }));
  // Three idle waits let the first failed reopens settle before the missing-device count is taken.
  ASSERT_TRUE(WaitForIdleWaits(3));
  const size_t missing = OpenDescriptors();
  // Ten more failed attempts must leave the count where it was; a leak of one descriptor per
  // attempt would show as ten.
  ASSERT_TRUE(WaitForIdleWaits(10));
  EXPECT_EQ(OpenDescriptors(), missing) << "nothing is left open by a failed attempt";
  EXPECT_EQ(ZNT_GetLastError(session_), ZNT_ERR_LINK);
  // Repeated reopen failures log a single line; the second loss at the end brings the total to
  // two.
  EXPECT_EQ(DebugLinesStartingWith("Port failed, reopen failed: "), 1u) << "one for the series";

  // A new simulator on a new pseudo-terminal behind the same link.
  ReceiverSimulator returned;
  returned.SetFirmware(2, 2, 0x0BADCAFE);
  returned.SetPowerStatus(0x06);
  // The third payload byte, 9, lands at record[12], which tells this receiver's message from the
  // first simulator's.
  returned.AddMessage(ReceiverSimulator::Kind3Message(1, kMessageTime, {0, 0, 9, 0x32}));
  PtyReceiver newDevice(returned);
  std::string error;
  // LinkPath() is the same path the first simulator used, so the session's reopen finds the new
  // device without being told.
  ASSERT_TRUE(newDevice.Start(LinkPath(), &error)) << error;
  ASSERT_NE(newDevice.SlavePath(), "");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session_) == 1; }));
  EXPECT_LT(MsSince(started), 3000);
  uint8_t record[ZNT_MESSAGE_RECORD_MAX] = {};
  ASSERT_TRUE(WaitUntil(
      [&] { return ZNT_GetMsg(session_, reinterpret_cast<ReceiverMessage*>(record)) == 1; }));
  EXPECT_EQ(record[12], 9) << "the new receiver's message";
  FirmwareInfo firmware{};
  ASSERT_EQ(ZNT_GetFirmware(session_, &firmware), 1);
  // The serial of the second firmware shows that the firmware is queried again after the reopen
  // and not kept from the first device.
  EXPECT_EQ(firmware.serial, 0x0BADCAFEu);
  EXPECT_EQ(DebugLinesStartingWith("Port reopened after "), 1u);
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == withDevice; })) << OpenDescriptors();

  // Gone again: closing while the device is missing ends at once and leaves
  // what the missing phase had.
  newDevice.Stop();
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session_) == 0; }));
  ASSERT_TRUE(WaitForIdleWaits(3));
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(ZNT_CloseComm(session_), 1);
  EXPECT_LT(MsSince(closing), 1000);
  // Cleared so that TearDown does not close the session a second time.
  session_ = nullptr;
  // Closing releases the session's own descriptors, so the count falls back to the level of the
  // missing phase.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == missing; })) << OpenDescriptors();
  EXPECT_EQ(DebugLinesStartingWith("Port failed, reopen failed: "), 2u);
}

TEST_F(PtyLinkTest, OpenGivesUpOnALineThatNeverFinishesAFrame) {
  // With the receiver silent and the pseudo-terminal babbling, bytes keep arriving but none of
  // them ever complete a frame.
  receiver_.SetFault(Fault::kSilent, true);
  pty_.SetBabble(true);
  // The open runs on its own thread so that the ten-second wait below can bound it.
  auto open = std::async(std::launch::async, [] {
    int error = -1;
    CommSession* session = ZNT_InitCommEx(kPtyPort, 9600, &error);
    return std::pair{session, error};
  });
  ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "open must not read the stream for ever";
  const auto [session, error] = open.get();
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(error, ZNT_ERR_LINK);
  // Three S3 requests and nothing else show that the open tried the link once and ended each read
  // rather than going on reading.
  EXPECT_EQ(receiver_.RequestCodes(), (std::vector<std::string>{"S3", "S3", "S3"}))
      << "one attempt at the link, each read ended by the frame limit";
}

TEST_F(PtyLinkTest, MessagesRequestsLinkLossRecoveryAndClose) {
  CaptureDebugLines();
  OpenFast();
  EXPECT_EQ(ZNT_GetActivity(session_), 1);
  FirmwareInfo firmware{};
  ASSERT_EQ(ZNT_GetFirmware(session_, &firmware), 1);
  EXPECT_EQ(firmware.serial, 0x12345678u);

  // A second open of the same port is refused while the session holds it.
  int error = 0;
  // The refusal comes back as the resource error, the same code a missing port gives.
  EXPECT_EQ(ZNT_InitCommEx(kPtyPort, 9600, &error), nullptr);
  EXPECT_EQ(error, ZNT_ERR_RESOURCE);

  for (uint8_t device = 1; device <= 3; ++device) {
    receiver_.AddMessage(ReceiverSimulator::Kind3Message(1, kMessageTime, {0, 0, device, 0x32}));
  }
  std::vector<uint8_t> devices;
  // Messages are taken one per poll; record[12] holds each message's device byte, which was set to
  // 1, 2 and 3 when queued.
  ASSERT_TRUE(WaitUntil([&] {
    uint8_t record[ZNT_MESSAGE_RECORD_MAX] = {};
    if (ZNT_GetMsg(session_, reinterpret_cast<ReceiverMessage*>(record)) == 1) {
      devices.push_back(record[12]);
    }
    return devices.size() == 3;
  }));
  EXPECT_EQ(devices, (std::vector<uint8_t>{1, 2, 3})) << "in order, each once";

  const SYSTEMTIME set = {2024, 2, 0, 29, 23, 59, 58, 0};
  EXPECT_EQ(ZNT_SetTime(session_, &set), 1);
  // Writing value 0x5A to slot 2 and then reading it back checks the round trip through the
  // receiver.
  EXPECT_EQ(ZNT_SetSystemValue(session_, 2, 0x5A), 1);
  EXPECT_EQ(ZNT_GetSystemValue(session_, 2), 0x5A);

  // Silent receiver: down within the attempts of one exchange.
  receiver_.SetFault(Fault::kSilent, true);
  // A silent receiver brings the link down (activity 0) and sets the last error to the link error.
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session_) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ZNT_GetLastError(session_) == ZNT_ERR_LINK; }));
  receiver_.SetFault(Fault::kSilent, false);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session_) == 1; }));
  // A silent line is not treated as a failed device, so the port is kept and no reopen is logged.
  EXPECT_EQ(DebugLinesStartingWith("Port failed"), 0u) << "a silent receiver's port is kept";

  EXPECT_EQ(ZNT_CloseComm(session_), 1);
  // A second close of the same session reports 0.
  EXPECT_EQ(ZNT_CloseComm(session_), 0);
  session_ = nullptr;

  // The session log is named from the year and month of kNow.
  const std::string sessionLog = Log("sy202612.log");
  for (const char* entry :
       {"COM7> 2026/12/10 09:15:00 Communication is established\r\n",
        "COM7> 2026/12/10 09:15:00 Session is established\r\n Chipware: 2.1,Serial#: 12345678\r\n",
        "COM7> 2026/12/10 09:15:00 Communication is lost\r\n",
        "COM7> 2026/12/10 09:15:00 Session is completed\r\n  TxFrm: "}) {
    EXPECT_NE(sessionLog.find(entry), std::string::npos) << entry << "\nin\n" << sessionLog;
  }
  // The port can be opened again after close.
  error = -1;
  // TearDown closes this session.
  session_ = ZNT_InitCommEx(kPtyPort, 9600, &error);
  EXPECT_NE(session_, nullptr) << error;
}

TEST_F(PtyLinkTest, LogFilesHoldTheExactTexts) {
  OpenFast();
  receiver_.AddMessage(
      ReceiverSimulator::Kind3Message(1, kMessageTime, {0x00, 0x00, 0x07, 0xB2, 0x04}));
  receiver_.AddMessage(ReceiverSimulator::Kind2Message(0, kMessageTime, {0x45, 0x7B, 0x00}));
  // Each poll takes a message if there is one; the wait ends once the simulator has no stored
  // messages left to send.
  ASSERT_TRUE(WaitUntil([&] {
    uint8_t record[ZNT_MESSAGE_RECORD_MAX];
    ZNT_GetMsg(session_, reinterpret_cast<ReceiverMessage*>(record));
    return receiver_.StoredMessages() == 0;
  }));
  receiver_.SetPowerStatus(0x02);
  // Each wait lets the library see one power status before the next is set, so every change
  // reaches the session log; only the low byte of the troubles is compared.
  ASSERT_TRUE(WaitUntil([&] { return (ZNT_GetTroubles(session_) & 0xFF) == 0x02; }));
  receiver_.SetPowerStatus(0x06);
  ASSERT_TRUE(WaitUntil([&] { return (ZNT_GetTroubles(session_) & 0xFF) == 0x06; }));
  receiver_.SetPowerStatus(0x05);
  ASSERT_TRUE(WaitUntil([&] { return (ZNT_GetTroubles(session_) & 0xFF) == 0x05; }));
  // Only the third slot's status is set, which the dump and the Slot2 line in the session log
  // reflect.
  receiver_.SetSlotStatus({0, 0, 0x05, 0, 0, 0, 0, 0});
  ASSERT_TRUE(WaitUntil([&] {
    SlotInfo info{};
    return ZNT_GetSlotInfo(session_, &info) == 1 && info.slots[2].status == 0x05;
  }));
  ZNT_CloseComm(session_);
  session_ = nullptr;

  // Messages of the 10th go to the second ten-day file.
  EXPECT_EQ(Log("202612_2.log"),
            "COM7> Slot1(#3) 2003/07/09 10:30:48 000007B2040000000000000000  Obj 123   Unreg\r\n"
            "COM7> Slot0(#2) 2003/07/09 10:30:48 457B00                      Hopper 1403\r\n");
  const std::string sessionLog = Log("sy202612.log");
  for (const char* entry :
       {"COM7> 2026/12/10 09:15:00 Power status changes (0x02): AC_Lost\r\n",
        "COM7> 2026/12/10 09:15:00 Power status changes (0x05):  BatLow\r\n",
        "COM7> 2026/12/10 09:15:00 Slot status changed! Dump: 00 00 05 00 00 00 "
        "00 00\r\n  Slot2: Rmv St_Lost\r\n"}) {
    EXPECT_NE(sessionLog.find(entry), std::string::npos) << entry << "\nin\n" << sessionLog;
  }
}

}  // namespace
}  // namespace zntlink::testing
