// The real tessard (offscreen) with its local TCP service on a free port and
// the message-server simulator on loopback: a "Slot" line from a network peer
// reaches the server as an event; a taken port is reported and the driver
// runs on; TcpAddress and TcpAllow decide who is served, and a TcpAllow that
// does not read keeps the service closed. No receiver port is opened (port 0
// never opens).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "conversion/records.h"
#include "metrics/metrics_names.h"
#include "metrics/metrics_page.h"
#include "netlink/packets.h"
#include "platform/tcp.h"
#include "server_simulator.h"
#include "tessard_process.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tools::ServerSimulator;

// One time budget, used for the connect retries, the socket reads and the waits on the server
// simulator alike.
constexpr uint32_t kWaitMs = 15000;

// Polls `condition` through the shared test helper until it holds or `ms` pass, and returns
// whether it held.
bool WaitFor(const std::function<bool()>& condition, uint32_t ms = kWaitMs) {
  return testing::WaitFor(condition, ms);
}

// The message body of a kind-3 message from device 37, type 2 (zones), zone
// 3 in alarm, as 26 hexadecimal digits.
std::string Zone3AlarmHex() {
  // Device 37 is 0x25: its high nibble 2 goes into byte 2, and its low nibble 5 fills the upper
  // half of byte 3, above type 2, which makes 0x52. The last byte holds 1 << 2 = 4. The result is
  // "00025200000000000000000004".
  std::array<uint8_t, 13> body{};
  body[2] = 37 >> 4;
  body[3] = static_cast<uint8_t>((37 & 0x0F) << 4 | 2);
  body[12] = 1 << 2;
  std::string hex;
  char pair[3];
  for (uint8_t b : body) {
    // A buffer of 3 leaves room for two upper-case digits and the terminating NUL.
    std::snprintf(pair, sizeof pair, "%02X", b);
    hex += pair;
  }
  return hex;
}

class LocalServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeDriverHome("tessard-tcp-e2e", ZNTLINK_PATH);
    std::string error;
    // Port 0 lets the simulator take any free port, and StartDriver later writes that port into
    // the driver's settings.
    ASSERT_TRUE(server_.Start(0, &error)) << error;
  }

  void TearDown() override {
    testing::KillTessard(&pid_);
    server_.Stop();
    fs::remove_all(home_);
  }

  // `main` holds further lines of section [main].
  void StartDriver(uint16_t tcpPort, const std::string& main = "") {
    // `main` is inserted before [ServerHost], so its lines fall in [main]. Each of them must end
    // with its own CR LF.
    std::ofstream(home_ / "tessard.ini")
        << "[main]\r\nComPort=COM0\r\nFirstNumber=1\r\nTcpPort=" << tcpPort << "\r\n"
        << main << "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << server_.Port() << "\r\n";
    pid_ = testing::StartTessard(home_, TESSARD_PATH);
    ASSERT_GE(pid_, 0);
  }

  // SIGTERM, then the exit status; -1 when it did not end in time.
  int Stop() {
    // SIGTERM asks for an orderly shutdown, and each test expects exit status 0 from it.
    kill(pid_, SIGTERM);
    return testing::WaitForExit(&pid_, 5000);
  }

  std::string DriverLog() { return testing::TessardLog(home_); }

  bool ServerGot(int32_t code) {
    // Passes once any packet code the simulator has received equals `code`.
    return server_.WaitUntil(
        [code](const ServerSimulator& s) {
          for (int32_t c : s.Codes())
            if (c == code)
              return true;
          return false;
        },
        kWaitMs);
  }

  fs::path home_;
  ServerSimulator server_;
  // Stays -1 until StartDriver runs, and TearDown kills whatever process it names.
  pid_t pid_ = -1;
};

TEST_F(LocalServiceEndToEnd, ASlotLineFromAPeerReachesTheServerAsAnEvent) {
  const uint16_t port = testing::FreePort();
  StartDriver(port);
  platform::TcpConnection peer;
  // Connecting is retried because the driver opens its listener some time after it starts.
  ASSERT_TRUE(WaitFor([&] { return peer.Connect("127.0.0.1", port, 1000, nullptr); }))
      << DriverLog();
  const std::string expected = "QT6100wx V1.02\r\nsystime";
  // After "systime" come the 17 characters of the driver's real clock, then CR LF, which makes 19
  // bytes. Only the fixed prefix and the ending are compared.
  std::string greeting(expected.size() + 19, '\0');
  size_t received = 0;
  peer.ReadExact(reinterpret_cast<uint8_t*>(greeting.data()), greeting.size(), kWaitMs, received);
  ASSERT_EQ(received, greeting.size());
  EXPECT_EQ(greeting.substr(0, expected.size()), expected);
  EXPECT_EQ(greeting.substr(greeting.size() - 2), "\r\n");

  // The trailing empty line is what draws the echo answer. The echo byte 07 comes back as
  // "D7/\r\n".
  const std::string line = "12:00:00 R(1) Slot01 t " + Zone3AlarmHex() + " 07\r\n\r\n";
  ASSERT_EQ(peer.WriteAll(reinterpret_cast<const uint8_t*>(line.data()), line.size(), kWaitMs),
            platform::IoResult::kOk);
  std::string answer(5, '\0');
  peer.ReadExact(reinterpret_cast<uint8_t*>(answer.data()), answer.size(), kWaitMs, received);
  EXPECT_EQ(answer, "D7/\r\n");

  ASSERT_TRUE(ServerGot(CMD_EVENT)) << DriverLog();
  ASSERT_TRUE(testing::EventsAreSized(server_.Packets()));
  const std::vector<EventRecord> events = testing::EventsOf(server_.Packets());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(events[0].eventCode.text, events[0].eventCode.length), "1130");
  EXPECT_EQ(+events[0].zone, 3);
  EXPECT_EQ(+events[0].objectNumber, 10037);

  // The peer is still connected: stopping the driver closes it.
  EXPECT_EQ(Stop(), 0) << DriverLog();
  uint8_t byte = 0;
  // The driver closes the peer as it stops, so a one-byte read sees kClosed rather than a timeout.
  EXPECT_EQ(peer.ReadExact(&byte, 1, kWaitMs, received), platform::IoResult::kClosed);
}

TEST_F(LocalServiceEndToEnd, ATakenPortIsReportedAndTheDriverRunsOn) {
  platform::TcpListener taken;
  std::string error;
  // `taken` keeps the port bound for the whole test, so the driver's own listen on it must fail.
  ASSERT_TRUE(taken.Listen("127.0.0.1", 0, &error)) << error;
  StartDriver(taken.Port());
  ASSERT_TRUE(WaitFor([&] {
    return DriverLog().find("local TCP service cannot listen on port " +
                            std::to_string(taken.Port())) != std::string::npos;
  })) << DriverLog();
  EXPECT_TRUE(ServerGot(CMD_HELLO)) << "the server session runs all the same";
  EXPECT_EQ(Stop(), 0) << DriverLog();
}

// A connection to `to`:`port` from `from` (loopback addresses), its
// descriptor or -1 when it is not accepted.
int ConnectFrom(const char* from, const char* to, uint16_t port) {
  // The socket is bound to `from` before connecting, so the service sees a different peer address
  // for each loopback source.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, to, &target.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  // The 5 s receive timeout makes ReceivedUntilClosed return even when the service keeps a
  // connection open.
  const timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// The bytes the service sends before it closes (or within 5 s).
std::string ReceivedUntilClosed(int fd) {
  std::string bytes;
  char chunk[256];
  // The loop ends on a close (0) or on an error or timeout (-1).
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
    bytes.append(chunk, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

TEST_F(LocalServiceEndToEnd, OnlyTheAddressesTcpAllowNamesAreServedCountedAndReported) {
  const uint16_t port = testing::FreePort();
  const uint16_t metricsPort = testing::FreePort();
  StartDriver(port, "TcpAddress=127.0.0.1\r\nTcpAllow=127.0.0.1, 192.0.2.0/24\r\nMetricsPort=" +
                        std::to_string(metricsPort) + "\r\n");
  int served = -1;
  ASSERT_TRUE(WaitFor([&] { return (served = ConnectFrom("127.0.0.1", "127.0.0.1", port)) >= 0; }))
      << DriverLog();
  // The buffer is zeroed and 2 bytes longer than the read, so it stays NUL-terminated for
  // EXPECT_STREQ.
  char greeting[16] = {};
  ASSERT_EQ(recv(served, greeting, 14, MSG_WAITALL), 14);
  EXPECT_STREQ(greeting, "QT6100wx V1.02");
  close(served);
  EXPECT_EQ(ReceivedUntilClosed(ConnectFrom("127.0.0.2", "127.0.0.1", port)), "")
      << "closed at once, without a greeting";
  EXPECT_LT(ConnectFrom("127.0.0.1", "127.0.0.2", port), 0) << "it listens on 127.0.0.1 alone";

  MetricsPage page;
  // The refusal is counted asynchronously, so the metrics page is fetched again until the
  // not_allowed counter reads 1.
  ASSERT_TRUE(WaitFor([&] {
    const FetchResult fetched = FetchMetrics("127.0.0.1", metricsPort, 2000);
    page = MetricsPage::Parse(fetched.body);
    return page.Value(metric::kTcpRefused, {{metric::kReasonLabel, "not_allowed"}}) == 1;
  })) << DriverLog();
  EXPECT_EQ(page.Value(metric::kTcpRefused, {{metric::kReasonLabel, "no_descriptor"}}), 0);
  EXPECT_EQ(page.Value(metric::kTcpClosedForRoom), 0);
  const std::string log = DriverLog();
  EXPECT_NE(log.find("refused a connection from 127.0.0.2: TcpAllow does not name it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TcpAllow names 192.0.2.0/24: no connection from there can ever be served"),
            std::string::npos)
      << log;
  EXPECT_EQ(Stop(), 0) << DriverLog();
}

TEST_F(LocalServiceEndToEnd, ATcpAllowThatDoesNotReadKeepsTheServiceClosedAndTheDriverRunsOn) {
  const uint16_t port = testing::FreePort();
  StartDriver(port, "TcpAllow=127.0.0.1, 10.0.0.5/24\r\n");
  ASSERT_TRUE(WaitFor([&] {
    return DriverLog().find(
               "TcpAllow \"127.0.0.1, 10.0.0.5/24\" in tessard.ini: \"10.0.0.5/24\" "
               "has host bits set: the block is written 10.0.0.0/24 (the one address "
               "alone is 10.0.0.5). The local TCP service stays closed") != std::string::npos;
  })) << DriverLog();
  EXPECT_TRUE(ServerGot(CMD_HELLO)) << "the server session runs all the same";
  platform::TcpConnection peer;
  // Nothing listens on `port`, so connecting fails within its 1 s timeout.
  EXPECT_FALSE(peer.Connect("127.0.0.1", port, 1000, nullptr)) << "nothing listens";
  EXPECT_EQ(Stop(), 0) << DriverLog();
}

}  // namespace
}  // namespace tessar
