// What the driver promises about the alarms it accepts: a line of the local
// TCP service that it answered and a message it took from the receiver reach
// the message server, whatever happens to the driver afterwards. The real
// tessard (offscreen) with the real libzntlink.so, the receiver simulator on
// a pseudo-terminal, the message-server simulator on loopback and real files:
// the driver is killed at each named point of its write path, stopped while
// the server answers nothing, flooded with lines and left without storage;
// once it runs again, every accepted alarm is at the server. Repeats are
// allowed; the cases print how many alarms came more than once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/records.h"
#include "netlink/packets.h"
#include "platform/tcp.h"
#include "platform/wake_signal.h"
#include "pty_receiver.h"
#include "receiver_simulator.h"
#include "server_simulator.h"
#include "tessard_process.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;
using platform::IoResult;
using tools::PtyReceiver;
using tools::ReceiverSimulator;
using tools::ServerSimulator;

// The bound of every wait; reached only when the driver is broken.
constexpr uint32_t kWaitMs = 20000;
constexpr int kKilled = 128 + SIGKILL;
constexpr char kJournalFile[] = "tessard.journal";

// Every message has a key of its own. An alarm is the first report of
// transmitter (device, subaddress), with zone 3 in alarm: it makes exactly
// one event, whose object number and subaddress give the key back. The
// peer's messages have keys from 0, the receiver's from kReceiverKeys.
constexpr uint32_t kKeysPerDevice = 256;
constexpr uint32_t kReceiverKeys = 3000 * kKeysPerDevice;
constexpr int32_t kFirstObject = 10000;  // FirstNumber=1

// The body of message `key`: an alarm, or with `eventless` a type-1 report
// of the same transmitter, which the driver takes and decodes to no event.
std::array<uint8_t, 13> MessageBody(uint32_t key, bool eventless = false) {
  const uint32_t device = 1 + key / kKeysPerDevice;
  std::array<uint8_t, 13> body{};
  body[0] = static_cast<uint8_t>(key % kKeysPerDevice);
  body[2] = static_cast<uint8_t>(device >> 4);
  // Type 2 (zones), or type 1.
  body[3] = static_cast<uint8_t>((device & 0x0F) << 4 | (eventless ? 1 : 2));
  body[12] = 1 << 2;  // zone 3
  return body;
}

std::optional<uint32_t> KeyOf(const EventRecord& event) {
  if (std::string(event.eventCode.text, event.eventCode.length) != kCodeAlarm || event.zone != 3)
    return std::nullopt;
  return static_cast<uint32_t>(event.objectNumber - kFirstObject - 1) * kKeysPerDevice +
         event.subaddress;
}

// Messages first, first + 1, ... as a peer of the local service sends them:
// one "Slot" line each, answered by CR LF for its "#3" (even keys) or by the
// "D" answer of an empty line after it (odd keys); either way one answer
// ending in CR LF. Every one is an alarm, or with `alarmEvery` only the keys
// that are multiples of it.
std::string Lines(uint32_t first, uint32_t count, uint32_t alarmEvery = 1) {
  std::string text;
  char pair[3];
  for (uint32_t key = first; key < first + count; ++key) {
    text += "12:00:00 R(1) Slot01 t ";
    for (uint8_t b : MessageBody(key, key % alarmEvery != 0)) {
      std::snprintf(pair, sizeof pair, "%02X", b);
      text += pair;
    }
    text += key % 2 == 0 ? " 07 #3\r\n" : " 07\r\n\r\n";
  }
  return text;
}

// A peer of the driver's local TCP service. A thread of its own reads what
// comes back, so that answers never wait for room, and counts the answers:
// every line end after the two greeting lines.
class ServicePeer {
 public:
  ServicePeer() = default;
  ~ServicePeer() { Close(); }
  ServicePeer(const ServicePeer&) = delete;
  ServicePeer& operator=(const ServicePeer&) = delete;

  bool Connect(uint16_t port) {
    if (!testing::WaitFor([&] { return connection_.Connect("127.0.0.1", port, 1000, nullptr); },
                          kWaitMs))
      return false;
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  bool Send(const std::string& text) {
    return connection_.WriteAll(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                kWaitMs) == IoResult::kOk;
  }

  // Waits until `count` answers have come or the connection has ended; the
  // answers that came.
  size_t WaitForAnswers(size_t count, uint32_t ms = kWaitMs) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return answers_ >= count || ended_; });
    return answers_;
  }

  size_t Answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  bool Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  void Close() {
    stop_.Set();
    if (reader_.joinable())
      reader_.join();
    connection_.Close();
  }

 private:
  void Read() {
    uint8_t chunk[4096];
    size_t lineEnds = 0;
    for (;;) {
      size_t received = 0;
      const IoResult result = connection_.ReadSome(chunk, sizeof chunk, 1000, received);
      if (result == IoResult::kTimeout)
        continue;
      if (result != IoResult::kOk)
        break;
      for (size_t i = 0; i < received; ++i)
        lineEnds += chunk[i] == '\n' ? 1 : 0;
      std::lock_guard lock(mutex_);
      answers_ = lineEnds > 2 ? lineEnds - 2 : 0;
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  platform::WakeSignal stop_;
  platform::TcpConnection connection_{&stop_};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t answers_ = 0;
  bool ended_ = false;
};

// A driver home with the two simulators the driver talks to; they outlive
// the driver's runs, as a receiver and a server outlive a crash.
class Rig {
 public:
  Rig() {
    home_ = testing::MakeDriverHome("tessard-durability", ZNTLINK_PATH);
    if (!server_.Start(0, &problem_))
      return;
    pty_.Start((home_ / "zntlog" / "COM3").string(), &problem_);
    Configure("");
  }

  ~Rig() {
    testing::KillTessard(&pid_);
    pty_.Stop();
    server_.Stop();
    fs::remove_all(home_);
  }

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Empty when both simulators run.
  const std::string& Problem() const { return problem_; }

  void Configure(const std::string& pathForSoob) {
    std::ofstream(home_ / "tessard.ini")
        << "[main]\r\nComPort=COM3\r\nFirstNumber=1\r\nPathForSoob=" << pathForSoob
        << "\r\nTcpPort=" << tcpPort_
        << "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << server_.Port() << "\r\n";
  }

  // Starts the driver; with `killPoint`, it kills itself there.
  bool Run(const std::string& killPoint = "") {
    testing::ServiceEnvironment environment;
    if (!killPoint.empty())
      environment.variables.emplace_back("TESSARD_KILL_POINT", killPoint);
    pid_ = testing::StartTessard(home_, TESSARD_PATH, environment);
    return pid_ > 0;
  }

  // The exit status (128 + signal when killed); -1 when it did not end.
  int WaitForExit(uint32_t ms = kWaitMs) { return testing::WaitForExit(&pid_, ms); }
  int Stop(uint32_t ms = kWaitMs) {
    kill(pid_, SIGTERM);
    return WaitForExit(ms);
  }
  void Kill() { testing::KillTessard(&pid_); }
  pid_t Pid() const { return pid_; }

  // True while the driver runs; an ended driver is reaped, and Ended() tells
  // how it ended.
  bool Running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return pid_ > 0;
  }
  int Ended() const { return ended_; }

  // Stores alarms kReceiverKeys + first, + first + 1, ... in the receiver.
  // A receiver keeps a message until the driver has taken it, so every one
  // of them must reach the server.
  void StoreInReceiver(uint32_t first, uint32_t count, std::vector<uint32_t>& expected) {
    for (uint32_t key = kReceiverKeys + first; key < kReceiverKeys + first + count; ++key) {
      receiver_.AddMessage(ReceiverSimulator::Kind3Message(1, receiver_.Clock(), MessageBody(key)));
      expected.push_back(key);
    }
  }

  // How often each alarm came to the server, counting packets from `from` on.
  std::map<uint32_t, int> Delivered(size_t from = 0) const {
    std::vector<tools::ServerPacket> packets = server_.Packets();
    packets.erase(packets.begin(),
                  packets.begin() + static_cast<std::ptrdiff_t>(std::min(from, packets.size())));
    std::map<uint32_t, int> delivered;
    for (const EventRecord& event : testing::EventsOf(packets))
      if (const auto key = KeyOf(event))
        ++delivered[*key];
    return delivered;
  }

  std::vector<uint32_t> Missing(const std::vector<uint32_t>& expected, size_t from = 0) const {
    const std::map<uint32_t, int> delivered = Delivered(from);
    std::vector<uint32_t> missing;
    for (uint32_t key : expected)
      if (delivered.count(key) == 0)
        missing.push_back(key);
    return missing;
  }

  // Waits until every alarm in `expected` came (from packet `from` on) and the
  // receiver holds no message; false when that did not happen.
  bool WaitForDelivery(const std::vector<uint32_t>& expected, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!Missing(expected, from).empty() || receiver_.StoredMessages() != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The alarms that came more than once.
  size_t Repeated() const {
    size_t repeated = 0;
    for (const auto& [key, times] : Delivered())
      repeated += times > 1 ? 1 : 0;
    return repeated;
  }

  std::string Log() const { return testing::TessardLog(home_); }
  const fs::path& Home() const { return home_; }
  uint16_t TcpPort() const { return tcpPort_; }
  ServerSimulator& Server() { return server_; }
  ReceiverSimulator& Receiver() { return receiver_; }

 private:
  fs::path home_;
  std::string problem_;
  uint16_t tcpPort_ = testing::FreePort();
  ServerSimulator server_;
  ReceiverSimulator receiver_;
  PtyReceiver pty_{receiver_};
  pid_t pid_ = -1;
  int ended_ = -1;
};

std::string Describe(const std::vector<uint32_t>& keys) {
  std::string text = std::to_string(keys.size()) + " accepted alarms lost:";
  for (size_t i = 0; i < keys.size() && i < 10; ++i)
    text += " " + std::to_string(keys[i]);
  return keys.size() > 10 ? text + " ..." : text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sends alarms from `first` on in batches of three, each batch once the one
// before is answered, until the driver ends the connection or `most` alarms
// have gone; the keys that were answered go into `accepted`.
void Feed(ServicePeer& peer, uint32_t first, size_t most, std::vector<uint32_t>& accepted) {
  constexpr uint32_t kBatch = 3;
  const size_t before = peer.Answers();
  size_t sent = 0;
  while (sent < most && !peer.Ended()) {
    if (!peer.Send(Lines(first + static_cast<uint32_t>(sent), kBatch)))
      break;
    sent += kBatch;
    peer.WaitForAnswers(before + sent);
    // Lines spread over several decoding ticks and receiver polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const size_t answered = peer.Answers() - before;
  for (size_t i = 0; i < answered; ++i)
    accepted.push_back(first + static_cast<uint32_t>(i));
}

size_t CountRequests(const ReceiverSimulator& receiver, const std::string& code) {
  size_t n = 0;
  for (const std::string& c : receiver.RequestCodes())
    n += c == code ? 1 : 0;
  return n;
}

// Waits until the library has polled the receiver `polls` more times: the
// driver had as many chances to take a message and answer a line.
bool WaitForPolls(const ReceiverSimulator& receiver, size_t polls) {
  const size_t before = CountRequests(receiver, "D0");
  return testing::WaitFor([&] { return CountRequests(receiver, "D0") >= before + polls; }, kWaitMs);
}

bool GotPortState(const ServerSimulator& server, uint8_t state) {
  for (const tools::ServerPacket& p : server.Packets())
    if (p.code == CMD_PORT_STATE && p.payload.size() == 8 && p.payload[7] == state)
      return true;
  return false;
}

// How a kill-table case feeds the driver and where the driver dies.
struct KillCase {
  // TESSARD_KILL_POINT; none: the test kills the driver itself once the
  // driver has taken every alarm while the server answered nothing.
  const char* point;
  // Lines from a peer besides the receiver's messages; without them the
  // journal's first write is that of a message the receiver handed over.
  bool lines = true;
  // Passed as the driver opens its journal: a run that leaves undelivered
  // alarms in the journal comes first.
  bool atStart = false;
};

TEST(DurabilityEndToEnd, AKillAtAnyPointOfTheWritePathLosesNothingAccepted) {
  const KillCase cases[] = {
      {"journal-before-write"},
      {"journal-before-write:6"},
      {.point = "journal-before-sync", .lines = false},
      {"journal-before-sync:6"},
      {.point = "journal-synced", .lines = false},
      {"journal-synced:6"},
      {"decoded-durable"},
      {"decoded-durable:4"},
      {"receiver-message-stored"},
      {"receiver-message-stored:2"},
      {.point = "journal-before-compact", .atStart = true},
      {.point = "journal-compacted", .atStart = true},
      {""},
  };
  constexpr uint32_t kReceiverAlarms = 3;
  constexpr size_t kMostLines = 45;
  for (const KillCase& c : cases) {
    const std::string point = c.point;
    SCOPED_TRACE(point.empty() ? "killed by the test" : point);
    const auto started = std::chrono::steady_clock::now();
    Rig rig;
    ASSERT_EQ(rig.Problem(), "");
    std::vector<uint32_t> accepted;
    rig.StoreInReceiver(0, kReceiverAlarms, accepted);
    {
      ServicePeer peer;
      if (point.empty() || c.atStart) {
        // The server answers nothing: every event stays undelivered.
        rig.Server().SetSilent(true);
        ASSERT_TRUE(rig.Run());
        ASSERT_TRUE(peer.Connect(rig.TcpPort())) << rig.Log();
        Feed(peer, 0, kMostLines / 3, accepted);
        if (point.empty()) {
          ASSERT_TRUE(
              testing::WaitFor([&] { return rig.Receiver().StoredMessages() == 0; }, kWaitMs))
              << rig.Log();
        }
        rig.Kill();
        if (c.atStart) {
          ASSERT_TRUE(rig.Run(point));
          EXPECT_EQ(rig.WaitForExit(), kKilled) << rig.Log();
        }
        rig.Server().SetSilent(false);
      } else {
        ASSERT_TRUE(rig.Run(point));
        if (c.lines) {
          ASSERT_TRUE(peer.Connect(rig.TcpPort())) << rig.Log();
          Feed(peer, 0, kMostLines, accepted);
        }
        EXPECT_EQ(rig.WaitForExit(), kKilled) << "the point was never passed\n" << rig.Log();
      }
    }
    ASSERT_TRUE(rig.Run());
    const bool delivered = rig.WaitForDelivery(accepted);
    const std::vector<uint32_t> missing = rig.Missing(accepted);
    EXPECT_TRUE(delivered) << Describe(missing) << "; the receiver holds "
                           << rig.Receiver().StoredMessages() << "\n"
                           << rig.Log();
    EXPECT_EQ(rig.Stop(), 0) << rig.Log();
    std::printf(
        "%-26s %2zu lines answered, %u receiver messages: %zu lost, %zu repeated (%.1f s)\n",
        point.empty() ? "(killed by the test)" : c.point, accepted.size() - kReceiverAlarms,
        kReceiverAlarms, missing.size(), rig.Repeated(), SecondsSince(started));
  }
}

TEST(DurabilityEndToEnd, AStopWhileTheServerIsSilentKeepsEveryAcceptedAlarm) {
  Rig rig;
  ASSERT_EQ(rig.Problem(), "");
  ASSERT_TRUE(rig.Run());
  // The session is up, and the receiver link too; from now on the server
  // takes the events and confirms none.
  ASSERT_TRUE(
      rig.Server().WaitUntil([](const ServerSimulator& s) { return GotPortState(s, 1); }, kWaitMs))
      << rig.Log();
  rig.Server().SetSilent(true);
  std::vector<uint32_t> accepted;
  rig.StoreInReceiver(0, 2, accepted);
  ServicePeer peer;
  ASSERT_TRUE(peer.Connect(rig.TcpPort())) << rig.Log();
  Feed(peer, 0, 12, accepted);
  ASSERT_EQ(accepted.size(), 14u) << rig.Log();
  ASSERT_TRUE(testing::WaitFor([&] { return rig.Receiver().StoredMessages() == 0; }, kWaitMs))
      << rig.Log();
  ASSERT_TRUE(testing::WaitFor([&] { return !rig.Delivered().empty(); }, kWaitMs))
      << "no event went out unconfirmed\n"
      << rig.Log();

  EXPECT_EQ(rig.Stop(5000), 0) << "the stop waited for the silent server\n" << rig.Log();

  rig.Server().SetSilent(false);
  const size_t restart = rig.Server().Packets().size();
  ASSERT_TRUE(rig.Run());
  const bool delivered = rig.WaitForDelivery(accepted, restart);
  const std::vector<uint32_t> missing = rig.Missing(accepted, restart);
  EXPECT_TRUE(delivered) << Describe(missing) << "\n" << rig.Log();
  EXPECT_EQ(rig.Stop(), 0) << rig.Log();
}

TEST(DurabilityEndToEnd, EveryLineOfABurstThatIsAnsweredReachesTheServer) {
  // Far more lines than the driver takes before it decodes, sent without
  // waiting; every line is a message the driver keeps, every 99th an alarm
  // (the session sends events at its own pace, the others make none).
  constexpr uint32_t kLines = 20000;
  constexpr uint32_t kAlarmEvery = 99;
  Rig rig;
  ASSERT_EQ(rig.Problem(), "");
  ASSERT_TRUE(rig.Run());
  ServicePeer peer;
  ASSERT_TRUE(peer.Connect(rig.TcpPort())) << rig.Log();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.Send(Lines(0, kLines, kAlarmEvery))) << rig.Log();
  const size_t answered = peer.WaitForAnswers(kLines);
  const double answerSeconds = SecondsSince(started);
  EXPECT_EQ(answered, kLines) << "a line held while the driver was busy was never answered";
  std::vector<uint32_t> accepted;
  for (uint32_t key = 0; key < answered; key += kAlarmEvery)
    accepted.push_back(key);
  const bool delivered = rig.WaitForDelivery(accepted);
  const std::vector<uint32_t> missing = rig.Missing(accepted);
  EXPECT_TRUE(delivered) << Describe(missing) << "\n" << rig.Log();
  EXPECT_EQ(rig.Stop(), 0) << rig.Log();
  std::printf("%zu lines answered in %.1f s; their %zu alarms delivered after %.1f s: %zu lost\n",
              answered, answerSeconds, accepted.size(), SecondsSince(started), missing.size());
}

TEST(DurabilityEndToEnd, WithoutADirectoryForTheJournalNothingIsAcceptedUntilThereIsOne) {
  Rig rig;
  ASSERT_EQ(rig.Problem(), "");
  // The journal's directory cannot be made: a file is where its parent
  // should be (mkdir fails even for root).
  const fs::path blocker = rig.Home() / "blocker";
  std::ofstream(blocker) << "a file, not a directory\n";
  rig.Configure(blocker.string() + "/spool/");
  std::vector<uint32_t> expected;
  rig.StoreInReceiver(0, 2, expected);
  ASSERT_TRUE(rig.Run());
  ServicePeer peer;
  ASSERT_TRUE(peer.Connect(rig.TcpPort())) << rig.Log();
  ASSERT_TRUE(peer.Send(Lines(0, 4)));
  ASSERT_TRUE(WaitForPolls(rig.Receiver(), 6)) << rig.Log();
  EXPECT_EQ(peer.Answers(), 0u) << "a line was answered that could not be stored";
  EXPECT_EQ(rig.Receiver().StoredMessages(), 2u) << "a message was taken that could not be stored";
  ASSERT_TRUE(rig.Running()) << rig.Log();
  EXPECT_NE(rig.Log().find("cannot create the directory"), std::string::npos) << rig.Log();

  // The directory can be made now: the driver goes on by itself.
  fs::remove(blocker);
  EXPECT_EQ(peer.WaitForAnswers(4), 4u) << rig.Log();
  for (uint32_t key = 0; key < 4; ++key)
    expected.push_back(key);
  const bool delivered = rig.WaitForDelivery(expected);
  EXPECT_TRUE(delivered) << Describe(rig.Missing(expected)) << "\n" << rig.Log();
  EXPECT_TRUE(fs::exists(blocker / "spool" / kJournalFile));
  EXPECT_EQ(rig.Stop(), 0) << rig.Log();
}

TEST(DurabilityEndToEnd, AFullDiskHoldsAlarmsUntilThereIsRoomAgain) {
  Rig rig;
  ASSERT_EQ(rig.Problem(), "");
  ASSERT_TRUE(rig.Run());
  ServicePeer peer;
  ASSERT_TRUE(peer.Connect(rig.TcpPort())) << rig.Log();
  std::vector<uint32_t> expected;
  Feed(peer, 0, 12, expected);
  ASSERT_EQ(expected.size(), 12u) << rig.Log();

  // No file of the driver's may grow beyond the journal's present size (the
  // log stays smaller, so the driver's report gets through).
  rlimit room{};
  ASSERT_EQ(prlimit(rig.Pid(), RLIMIT_FSIZE, nullptr, &room), 0);
  const fs::path journal = rig.Home() / kJournalFile;
  ASSERT_TRUE(fs::exists(journal)) << "no journal in the driver's home";
  rlimit full = room;
  full.rlim_cur = fs::file_size(journal);
  ASSERT_EQ(prlimit(rig.Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  ASSERT_TRUE(peer.Send(Lines(12, 4)));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return !rig.Running() || rig.Log().find("cannot store") != std::string::npos; },
      kWaitMs))
      << rig.Log();
  ASSERT_TRUE(rig.Running()) << "the driver ended on a write beyond the file size limit, status "
                             << rig.Ended() << "\n"
                             << rig.Log();
  // The receiver's messages come while nothing can be stored.
  rig.StoreInReceiver(0, 2, expected);
  ASSERT_TRUE(WaitForPolls(rig.Receiver(), 6)) << rig.Log();
  EXPECT_EQ(peer.Answers(), 12u) << "a line was answered that could not be stored";
  EXPECT_EQ(rig.Receiver().StoredMessages(), 2u) << "a message was taken that could not be stored";

  // Room again: the driver goes on by itself.
  ASSERT_EQ(prlimit(rig.Pid(), RLIMIT_FSIZE, &room, nullptr), 0);
  EXPECT_EQ(peer.WaitForAnswers(16), 16u) << rig.Log();
  for (uint32_t key = 12; key < 16; ++key)
    expected.push_back(key);
  const bool delivered = rig.WaitForDelivery(expected);
  EXPECT_TRUE(delivered) << Describe(rig.Missing(expected)) << "\n" << rig.Log();
  EXPECT_EQ(rig.Stop(), 0) << rig.Log();
}

}  // namespace
}  // namespace tessar
