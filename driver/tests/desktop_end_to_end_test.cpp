// The real tessard as it runs at a desktop, on Qt's minimal platform: a
// display nobody looks at, so every error box stays open. A box holds up
// neither the start-up sequence (the message server hears from the session,
// the local TCP service accepts) nor a stop asked for by a signal. A second
// copy in the same home says so, alone, and ends with its own status. On a
// virtual X screen (Xvfb), each window's title is exactly its own text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/exit_status.h"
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

// True when `program` is found on the PATH.
bool Installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');)
    if (!directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0)
      return true;
  return false;
}

// The standard output of a shell command.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The lines the driver wrote, each without its time stamp and name.
std::vector<std::string> DriverLines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (const size_t at = line.find(" tessard: "); at != std::string::npos)
      lines.push_back(line.substr(at + 10));
  return lines;
}

// A virtual X screen (Xvfb) on a display number of its own choosing, for as
// long as it lives; its output goes to `log`. Display() is empty when it
// could not be started.
class VirtualScreen {
 public:
  explicit VirtualScreen(const fs::path& log) {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int out = open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      const std::string fd = std::to_string(ready[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    while (poll(&wait, 1, static_cast<int>(kWaitMs)) == 1 && read(ready[0], &c, 1) == 1 &&
           c != '\n')
      number += c;
    close(ready[0]);
    if (!number.empty() && c == '\n')
      display_ = ":" + number;
  }
  ~VirtualScreen() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// True when an X client can talk to `display`.
bool Reachable(const std::string& display) {
  return std::system(("DISPLAY=" + display + " xwininfo -root >/dev/null 2>&1").c_str()) == 0;
}

// The titles of the driver's top-level windows on `display`, as a window
// manager reads them: each window's _NET_WM_NAME (UTF-8), which the toolkit
// sets from the window's title.
std::set<std::string> WindowTitles(const std::string& display) {
  std::set<std::string> titles;
  std::istringstream windows(
      Output("DISPLAY=" + display + " xwininfo -root -children 2>/dev/null"));
  for (std::string line; std::getline(windows, line);) {
    if (line.find("(\"tessard\" ") == std::string::npos)
      continue;
    const std::string id = line.substr(0, line.find(" \"")).substr(line.find("0x"));
    const std::string name = Output("DISPLAY=" + display + " LC_ALL=C.UTF-8 xprop -notype -id " +
                                    id + " _NET_WM_NAME 2>/dev/null");
    const size_t open = name.find(" = \"");
    const size_t close = name.rfind('"');
    if (open != std::string::npos && close > open + 4)
      titles.insert(name.substr(open + 4, close - open - 4));
  }
  return titles;
}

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

  // Starts a second driver in the same home on `platform`; its output goes
  // to second.log.
  pid_t StartSecondCopy(const char* platform) {
    testing::ServiceEnvironment second;
    second.variables = {{"QT_QPA_PLATFORM", platform}};
    second.output = "second.log";
    return testing::StartTessard(home_, TESSARD_PATH, second);
  }
  bool Accepts() {
    platform::TcpConnection peer;
    return peer.Connect("127.0.0.1", tcpPort_, 1000, nullptr);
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

// The second copy finds the first one's lock before it touches anything,
// says so alone on standard error (and, at a desktop, in a box that waits for
// the operator or a signal) and ends with kExitStartRefused; the first runs on.
TEST_F(DesktopEndToEnd, ASecondCopyInTheSameHomeSaysSoAndLeavesTheFirstAlone) {
  pid_ = testing::StartTessard(home_, TESSARD_PATH);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return Accepts(); }, kWaitMs)) << testing::TessardLog(home_);
  const std::string refused =
      "another copy of tessard is already running in " + fs::canonical(home_).string();
  for (const char* platform : {"offscreen", "minimal"}) {
    SCOPED_TRACE(platform);
    const bool desktop = std::string(platform) == "minimal";
    fs::remove(home_ / "second.log");
    pid_t second = StartSecondCopy(platform);
    ASSERT_GT(second, 0);
    if (desktop) {
      // At a desktop the box with the reason stays until a signal comes.
      EXPECT_TRUE(
          testing::WaitFor([&] { return !DriverLines(home_ / "second.log").empty(); }, kWaitMs));
      kill(second, SIGTERM);
    }
    EXPECT_EQ(testing::WaitForExit(&second, kStopMs), kExitStartRefused);
    testing::KillTessard(&second);
    std::vector<std::string> expected = {refused};
    if (desktop)
      expected.push_back("stopping on signal 15");
    EXPECT_EQ(DriverLines(home_ / "second.log"), expected);
  }
  EXPECT_TRUE(Accepts()) << "the first copy runs on";
  EXPECT_EQ(testing::TessardLog(home_).find("another copy"), std::string::npos);
  EXPECT_EQ(StopWith(SIGTERM), 0) << testing::TessardLog(home_);
}

// Each window's title is exactly the text it was given: nothing of the
// application is appended to it. Only an X server makes such titles.
TEST_F(DesktopEndToEnd, WindowTitlesAreTheWindowsOwnTexts) {
#if defined(__SANITIZE_THREAD__)
  // The titles are the toolkit's doing; under the thread checker its X
  // platform starts too slowly to be waited for reliably.
  GTEST_SKIP() << "titles are checked in the plain and address-checked builds";
#endif
  for (const char* tool : {"Xvfb", "xwininfo", "xprop"})
    if (!Installed(tool))
      GTEST_SKIP() << tool << " is missing (Debian: xvfb, x11-utils): the titles are not checked";
  VirtualScreen screen(home_ / "xvfb.log");
  ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";
  // Where no client can reach the screen the titles cannot be read; the
  // driver would run on offscreen, which the next test shows.
  if (!testing::WaitFor([&] { return Reachable(screen.Display()); }, kWaitMs))
    GTEST_SKIP() << "Xvfb reported " << screen.Display() << " but accepts no clients:\n"
                 << Output("cat '" + (home_ / "xvfb.log").string() + "'");
  // The X platform starts the toolkit's D-Bus thread, whose library keeps a
  // buffer to the end and whose hand-offs the thread checker cannot follow
  // (the toolkit is not built for it). In the sanitizer builds the leak
  // checker is told the buffer is not the driver's, and the thread checker
  // reports nothing here: the driver's threads are checked by the other tests.
  std::ofstream(home_ / "leaks.supp") << "leak:libdbus-1.so\n";
  testing::ServiceEnvironment desktop;
  // The platform is the driver's own choice for a display.
  desktop.variables = {{"QT_QPA_PLATFORM", ""},
                       {"WAYLAND_DISPLAY", ""},
                       {"DISPLAY", screen.Display()},
                       {"LSAN_OPTIONS", "suppressions=" + (home_ / "leaks.supp").string()},
                       {"TSAN_OPTIONS", "report_bugs=0"}};
  pid_ = testing::StartTessard(home_, TESSARD_PATH, desktop);
  ASSERT_GT(pid_, 0);
  // The main window and the box of the port that cannot be opened.
  const std::set<std::string> expected = {"Драйвер - Tessar", "Драйвер Tessar"};
  std::set<std::string> titles;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        titles = WindowTitles(screen.Display());
        return titles.size() >= expected.size();
      },
      kWaitMs))
      << testing::TessardLog(home_) << "Xvfb on " << screen.Display() << ":\n"
      << Output("cat '" + (home_ / "xvfb.log").string() + "'");
  EXPECT_EQ(titles, expected);
  EXPECT_EQ(StopWith(SIGTERM), 0) << testing::TessardLog(home_);
}

// A display that cannot be reached (an X server not up yet, a session that
// has ended) does not end the driver: it says so and runs without a window,
// its alarms going on.
TEST_F(DesktopEndToEnd, ADisplayThatCannotBeReachedLeavesTheDriverRunningWithoutAWindow) {
  testing::ServiceEnvironment desktop;
  desktop.variables = {{"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":64999"}};
  pid_ = testing::StartTessard(home_, TESSARD_PATH, desktop);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Logged("the display could not be reached: running without a window (offscreen)"));
  EXPECT_TRUE(testing::WaitFor([&] { return Accepts(); }, kWaitMs)) << testing::TessardLog(home_);
  EXPECT_TRUE(server_.WaitUntil(
      [](const tools::ServerSimulator& s) { return !s.Packets().empty(); }, kWaitMs));
  EXPECT_EQ(StopWith(SIGTERM), 0) << testing::TessardLog(home_);
}

}  // namespace
}  // namespace tessar
