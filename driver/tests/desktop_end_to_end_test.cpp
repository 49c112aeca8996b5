// The real tessard as it runs at a desktop, on Qt's minimal platform: a
// display nobody looks at, so every error box stays open. A box holds up
// neither the start-up sequence (the message server hears from the session,
// the local TCP service accepts) nor a stop asked for by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "netlink/packets.h"
#include "platform/tcp.h"
#include "server_simulator.h"
#include "tessard_process.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWaitMs = 15000;
// How long a stop by signal may take, boxes open or not.
constexpr uint32_t kStopMs = 3000;

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeDriverHome("tessard-desktop-e2e", ZNTLINK_PATH);
    std::string error;
    ASSERT_TRUE(server_.Start(0, &error)) << error;
    // COM7 is a link to nothing: a port that cannot be opened.
    fs::create_symlink(home_ / "absent", home_ / "zntlog" / "COM7");
    tcpPort_ = testing::FreePort();
    std::ofstream(home_ / "tessard.ini")
        << "[main]\r\nComPort=COM7\r\nTcpPort=" << tcpPort_
        << "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << server_.Port() << "\r\n";
  }
  void TearDown() override {
    testing::KillTessard(&pid_);
    server_.Stop();
    fs::remove_all(home_);
  }

  void StartAtDesktop() {
    testing::ServiceEnvironment desktop;
    desktop.variables = {{"QT_QPA_PLATFORM", "minimal"}};
    pid_ = testing::StartTessard(home_, TESSARD_PATH, desktop);
    ASSERT_GT(pid_, 0);
  }
  bool Logged(const std::string& text) {
    return testing::WaitFor(
        [&] { return testing::TessardLog(home_).find(text) != std::string::npos; }, kWaitMs);
  }
  // Sends `signal` and returns the exit status, or -1 when the driver did not
  // end within kStopMs.
  int StopWith(int signal) {
    kill(pid_, signal);
    return testing::WaitForExit(&pid_, kStopMs);
  }

  fs::path home_;
  tools::ServerSimulator server_;
  uint16_t tcpPort_ = 0;
  pid_t pid_ = -1;
};

TEST_F(DesktopEndToEnd, TheDriverRunsAndStopsWhileAnErrorBoxIsOpen) {
  StartAtDesktop();
  ASSERT_TRUE(Logged("The receiver port COM7 could not be opened")) << testing::TessardLog(home_);
  // The session has started: the server receives its first packet.
  ASSERT_TRUE(server_.WaitUntil(
      [](const tools::ServerSimulator& s) { return !s.Packets().empty(); }, kWaitMs))
      << testing::TessardLog(home_);
  EXPECT_EQ(server_.Packets().front().code, CMD_HELLO);
  // The local TCP service is the last step of the start-up sequence.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        platform::TcpConnection peer;
        return peer.Connect("127.0.0.1", tcpPort_, 1000, nullptr);
      },
      kWaitMs));
  EXPECT_EQ(StopWith(SIGTERM), 0) << testing::TessardLog(home_);
}

TEST_F(DesktopEndToEnd, AStartThatFailsWaitsForTheOperatorOrTheSystem) {
  // The zone state file cannot be kept: the driver does not start, and its
  // box with the reason waits for the operator.
  fs::create_directories(home_ / "sost.mem");
  StartAtDesktop();
  ASSERT_TRUE(Logged("The driver does not start.")) << testing::TessardLog(home_);
  EXPECT_EQ(StopWith(SIGINT), 1) << testing::TessardLog(home_);
  EXPECT_NE(testing::TessardLog(home_).find("stopping on signal 2"), std::string::npos);
}

}  // namespace
}  // namespace tessar
