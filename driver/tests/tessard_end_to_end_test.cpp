// The real tessard (offscreen) with the real libzntlink.so in a home of its
// own, the receiver simulator on a pseudo-terminal and the message-server
// simulator on loopback: one alarm travels from the receiver to the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ole_date.h"
#include "conversion/records.h"
#include "conversion/zone_memory.h"
#include "frame/supervision.h"
#include "netlink/packets.h"
#include "platform/clock.h"
#include "pty_receiver.h"
#include "receiver_simulator.h"
#include "server_simulator.h"
#include "tessard_process.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tools::ReceiverSimulator;
using tools::ServerPacket;
using tools::ServerSimulator;

constexpr uint32_t kWaitMs = 15000;

// A kind-3 receiver message from `device`, type 2 (zones), zone 3 in alarm.
std::array<uint8_t, 13> Zone3Alarm(int device = 37) {
  constexpr int kZoneType = 2;
  std::array<uint8_t, 13> body{};
  body[2] = static_cast<uint8_t>(device >> 4);
  body[3] = static_cast<uint8_t>((device & 0x0F) << 4 | kZoneType);
  body[12] = 1 << 2;  // zone 3: bit 2 of the last matrix byte
  return body;
}

bool IsPortState(const ServerPacket& p, uint8_t state) {
  return p.code == CMD_PORT_STATE && p.payload.size() == 8 && p.payload[7] == state;
}

size_t CountRequests(const ReceiverSimulator& receiver, const std::string& code) {
  size_t n = 0;
  for (const auto& c : receiver.RequestCodes())
    n += c == code ? 1 : 0;
  return n;
}

bool WaitFor(const std::function<bool()>& condition, uint32_t ms = kWaitMs) {
  return testing::WaitFor(condition, ms);
}

SYSTEMTIME Shifted(int seconds) {
  const platform::LocalTime now = platform::SystemClock().LocalNow();
  const platform::LocalTime t = *FromOleDate(ToOleDate(now) + seconds / 86400.0);
  return Supervision::TimeRecordOf(t);
}

class TessardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeDriverHome("tessard-e2e", ZNTLINK_PATH);
    std::string error;
    ASSERT_TRUE(server_.Start(0, &error)) << error;
    ASSERT_TRUE(pty_.Start((home_ / "zntlog" / "COM3").string(), &error)) << error;
    std::ofstream(home_ / "tessard.ini")
        << "[main]\r\nComPort=COM3\r\nFirstNumber=1\r\nTcpPort=" << testing::FreePort()
        << "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << server_.Port() << "\r\n";
  }

  void TearDown() override {
    testing::KillTessard(&pid_);
    pty_.Stop();
    server_.Stop();
    fs::remove_all(home_);
  }

  void StartDriver() {
    pid_ = testing::StartTessard(home_, TESSARD_PATH);
    ASSERT_GE(pid_, 0);
  }

  // The exit status, or -1 when it did not end within `ms`.
  int WaitForExit(uint32_t ms) { return testing::WaitForExit(&pid_, ms); }

  std::string DriverLog() { return testing::TessardLog(home_); }

  // The changes of the link the server heard of, in order: the states of the
  // CMD_PORT_STATE packets without the session's announcement of a link that
  // is down when it connects, and without repeats (a connection announces the
  // state it finds).
  std::vector<uint8_t> PortStates() const {
    std::vector<uint8_t> states;
    for (const auto& p : server_.Packets()) {
      if (p.code != CMD_PORT_STATE || p.payload.size() != 8)
        continue;
      const uint8_t state = p.payload[7];
      if (states.empty() ? state != 0 : state != states.back())
        states.push_back(state);
    }
    return states;
  }

  size_t Events() const {
    size_t n = 0;
    for (int32_t code : server_.Codes())
      n += code == CMD_EVENT ? 1 : 0;
    return n;
  }

  // Stores `count` alarms of different transmitters in `receiver`.
  static void StoreAlarms(ReceiverSimulator& receiver, int count) {
    for (int i = 0; i < count; ++i)
      receiver.AddMessage(ReceiverSimulator::Kind3Message(1, receiver.Clock(), Zone3Alarm(60 + i)));
  }

  bool LogShows(const std::string& text) {
    return WaitFor([&] { return DriverLog().find(text) != std::string::npos; });
  }

  void StopDriver() {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(5000), 0) << DriverLog();
  }

  fs::path home_;
  ReceiverSimulator receiver_;
  tools::PtyReceiver pty_{receiver_};
  ServerSimulator server_;
  pid_t pid_ = -1;
};

TEST_F(TessardEndToEnd, AnAlarmReachesTheServerAndTheDriverStopsCleanly) {
  StartDriver();
  // The link comes up: CMD_PORT_STATE with state 1.
  ASSERT_TRUE(server_.WaitUntil(
      [](const ServerSimulator& s) {
        for (const auto& p : s.Packets())
          if (IsPortState(p, 1))
            return true;
        return false;
      },
      kWaitMs))
      << DriverLog();

  // Receiver clock 2 s off: left alone over a few ticks; 3 s off: set.
  receiver_.SetClock(Shifted(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(CountRequests(receiver_, "S1"), 0u);
  receiver_.SetClock(Shifted(3));
  ASSERT_TRUE(WaitFor([&] { return CountRequests(receiver_, "S1") >= 1; })) << DriverLog();
  const auto now = platform::SystemClock().LocalNow();
  const SYSTEMTIME set = receiver_.Clock();
  EXPECT_LE(std::abs(set.wSecond + set.wMinute * 60 - (now.second + now.minute * 60)) % 3540, 1);

  receiver_.AddMessage(ReceiverSimulator::Kind3Message(1, receiver_.Clock(), Zone3Alarm()));
  ASSERT_TRUE(server_.WaitUntil(
      [](const ServerSimulator& s) {
        for (int32_t code : s.Codes())
          if (code == CMD_EVENT)
            return true;
        return false;
      },
      kWaitMs))
      << DriverLog();
  ASSERT_TRUE(testing::EventsAreSized(server_.Packets()));
  const std::vector<EventRecord> events = testing::EventsOf(server_.Packets());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(events[0].eventCode.text, events[0].eventCode.length), "1130");
  EXPECT_EQ(+events[0].zone, 3);
  EXPECT_EQ(+events[0].objectNumber, 10037);

  // The receiver goes away: CMD_PORT_STATE with state 0.
  pty_.Stop();
  ASSERT_TRUE(server_.WaitUntil(
      [](const ServerSimulator& s) {
        for (const auto& p : s.Packets())
          if (IsPortState(p, 0))
            return true;
        return false;
      },
      kWaitMs))
      << DriverLog();

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(5000), 0) << DriverLog();

  std::ifstream zones(home_ / "sost.mem", std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(zones)), std::istreambuf_iterator<char>());
  ZoneStateMemory memory;
  memory.Load(image);
  EXPECT_TRUE(memory.Find(37, 0).has_value()) << "the transmitter's record is kept";
}

// A receiver an hour off that answers every clock set with status 0x15, or
// not at all: the set fails once and the clock is left alone; the alarms
// stored meanwhile reach the server within a few seconds, and the refusal is
// told once.
class ClockRefused : public TessardEndToEnd, public ::testing::WithParamInterface<tools::Fault> {};

TEST_P(ClockRefused, TheAlarmsAreStillDelivered) {
  constexpr int kAlarms = 8;
  receiver_.SetClock(Shifted(3600));
  receiver_.SetFaultForCode(GetParam(), "S1", 1'000'000);
  for (int i = 0; i < kAlarms; ++i)
    receiver_.AddMessage(ReceiverSimulator::Kind3Message(1, receiver_.Clock(), Zone3Alarm(40 + i)));
  StartDriver();
  ASSERT_TRUE(WaitFor([&] { return Events() >= kAlarms; }, 8000)) << DriverLog();
  // The last one is deleted once the library's next poll acknowledges it.
  EXPECT_TRUE(WaitFor([&] { return receiver_.StoredMessages() == 0; }));
  EXPECT_GE(CountRequests(receiver_, "S1"), 1u) << "the clock was tried";
  const std::vector<uint8_t> states = PortStates();
  EXPECT_LE(std::count(states.begin(), states.end(), 0), 1)
      << "one failed set takes the link down once at most";
  const std::string log = DriverLog();
  const std::string refusal = "does not take the clock";
  const size_t first = log.find(refusal);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "told once";
  StopDriver();
}

INSTANTIATE_TEST_SUITE_P(AnsweredWithRetryOrNotAtAll, ClockRefused,
                         ::testing::Values(tools::Fault::kStatusRetry, tools::Fault::kSilent));

// A receiver whose clock lost its date (all zeros after a reset) is set.
TEST_F(TessardEndToEnd, AReceiverClockThatIsNoDateIsSet) {
  receiver_.SetLostClock(SYSTEMTIME{});
  StartDriver();
  ASSERT_TRUE(WaitFor([&] { return CountRequests(receiver_, "S1") >= 1; })) << DriverLog();
  const SYSTEMTIME set = receiver_.Clock();
  const platform::LocalTime now = platform::SystemClock().LocalNow();
  EXPECT_EQ(set.wYear, now.year);
  EXPECT_EQ(set.wMonth, now.month);
  StopDriver();
}

// The receiver is not there when the driver starts (its adapter not yet
// plugged in, the receiver still without power) or does not answer yet: the
// driver finds it by itself, its stored alarms arrive, and the server hears
// of the link once, when it is up.
TEST_F(TessardEndToEnd, APortMissingAtStartIsOpenedOnceItAppears) {
  pty_.Stop();
  StoreAlarms(receiver_, 3);
  StartDriver();
  ASSERT_TRUE(LogShows("could not be opened")) << DriverLog();
  ASSERT_TRUE(LogShows("is tried again")) << DriverLog();
  std::string error;
  ASSERT_TRUE(pty_.Start((home_ / "zntlog" / "COM3").string(), &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return Events() == 3; }, 20000)) << DriverLog();
  EXPECT_TRUE(WaitFor([&] { return PortStates() == std::vector<uint8_t>{1}; }));
  StopDriver();
}

TEST_F(TessardEndToEnd, AReceiverSilentAtStartIsFoundOnceItAnswers) {
  receiver_.SetFault(tools::Fault::kSilent, true);
  StoreAlarms(receiver_, 3);
  StartDriver();
  ASSERT_TRUE(LogShows("no receiver answered")) << DriverLog();
  receiver_.SetFault(tools::Fault::kSilent, false);
  EXPECT_TRUE(WaitFor([&] { return Events() == 3; }, 20000)) << DriverLog();
  EXPECT_TRUE(WaitFor([&] { return PortStates() == std::vector<uint8_t>{1}; }));
  StopDriver();
}

// The receiver's device goes away and another takes its place behind the same
// link (a USB adapter unplugged and plugged in again): the link comes back
// without anybody, with the alarms stored in the new receiver.
TEST_F(TessardEndToEnd, ADeviceReplacedBehindTheSameLinkIsUsedAgain) {
  StartDriver();
  ASSERT_TRUE(WaitFor([&] { return PortStates() == std::vector<uint8_t>{1}; })) << DriverLog();
  pty_.Stop();
  ASSERT_TRUE(WaitFor([&] { return PortStates() == std::vector<uint8_t>{1, 0}; })) << DriverLog();
  ReceiverSimulator second;
  StoreAlarms(second, 2);
  tools::PtyReceiver secondPty(second);
  std::string error;
  ASSERT_TRUE(secondPty.Start((home_ / "zntlog" / "COM3").string(), &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return Events() == 2; }, 20000)) << DriverLog();
  EXPECT_TRUE(WaitFor([&] { return PortStates() == std::vector<uint8_t>{1, 0, 1}; }));
  StopDriver();
}

// A stop while the port is being tried again ends the driver promptly: with
// the port missing, and while an attempt waits for a silent receiver.
TEST_F(TessardEndToEnd, AStopWhileThePortIsTriedAgainEndsTheDriver) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "silent");
    if (missing)
      pty_.Stop();
    receiver_.SetFault(tools::Fault::kSilent, !missing);
    StartDriver();
    ASSERT_TRUE(LogShows("is tried again")) << DriverLog();
    // The first attempt again comes 2 s after the failed open and waits about
    // 1.6 s for a silent receiver: the stop falls into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    const auto asked = Clock::now();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(5000), 0) << DriverLog();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    std::string error;
    if (missing) {
      ASSERT_TRUE(pty_.Start((home_ / "zntlog" / "COM3").string(), &error)) << error;
    }
  }
}

TEST_F(TessardEndToEnd, WithoutAConfigurationFileTheDefaultsHold) {
  fs::remove(home_ / "tessard.ini");
  ServerSimulator defaultServer;
  const bool listening = defaultServer.Start(12543);
  StartDriver();
  // Port 255 is asked for (and fails: nothing is there), the server is looked
  // for at 127.0.0.1:12543; the driver runs on and stops on SIGTERM.
  ASSERT_TRUE(WaitFor([&] { return DriverLog().find("COM255") != std::string::npos; }))
      << DriverLog();
  if (listening) {
    EXPECT_TRUE(defaultServer.WaitForPackets(1, kWaitMs)) << "a session at 127.0.0.1:12543";
    EXPECT_EQ(defaultServer.Codes().front(), CMD_HELLO);
  }
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(5000), 0) << DriverLog();
}

}  // namespace
}  // namespace tessar
