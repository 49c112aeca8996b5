// The real tessard started the way the unit tessard.service has systemd start
// it (Type=notify, WatchdogSec=, output to the journal): NOTIFY_SOCKET names
// a datagram socket of the test, WATCHDOG_USEC and WATCHDOG_PID are set, and
// JOURNAL_STREAM names the driver's standard error. READY=1 comes once the
// start-up sequence has finished, WATCHDOG=1 follows at half the interval,
// STOPPING=1 on SIGTERM; errors carry the journal's error priority.
// Its command line is read before anything else: help, version and a command
// line it cannot use end it at once, and none of them touches the directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/exit_status.h"
#include "platform/tcp.h"
#include "server_simulator.h"
#include "tessar_version.h"
#include "tessard_process.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWaitMs = 15000;
// The watchdog interval systemd would pass: the driver pings every 100 ms.
constexpr const char* kWatchdogUsec = "200000";

// The service manager's end of the notify protocol.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    fs::remove(path_);
  }
  bool Bound() const { return bound_; }
  std::optional<std::string> Receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
      return std::nullopt;
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
  }
  // Every message that arrives within `ms`.
  std::vector<std::string> ReceiveFor(int ms) {
    std::vector<std::string> messages;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (const auto message = Receive(static_cast<int>(std::max<long>(left, 1))))
        messages.push_back(*message);
    }
    return messages;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeDriverHome("tessard-service-e2e", ZNTLINK_PATH);
    std::string error;
    ASSERT_TRUE(server_.Start(0, &error)) << error;
    notify_.emplace(home_ / "notify");
    ASSERT_TRUE(notify_->Bound()) << std::strerror(errno);
  }
  void TearDown() override {
    testing::KillTessard(&pid_);
    server_.Stop();
    notify_.reset();
    fs::remove_all(home_);
  }

  // As systemd starts the unit; `ownWatchdog` false gives WATCHDOG_PID the pid
  // of another process, as a program started by a service would inherit it.
  void StartAsService(uint16_t tcpPort, bool ownWatchdog = true) {
    std::ofstream(home_ / "tessard.ini")
        << "[main]\r\nComPort=COM0\r\nTcpPort=" << tcpPort
        << "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << server_.Port() << "\r\n";
    testing::ServiceEnvironment service;
    service.variables = {{"NOTIFY_SOCKET", (home_ / "notify").string()},
                         {"WATCHDOG_USEC", kWatchdogUsec}};
    if (!ownWatchdog)
      service.variables.emplace_back("WATCHDOG_PID", std::to_string(getpid()));
    service.watchdogPid = ownWatchdog;
    service.journalStream = true;
    pid_ = testing::StartTessard(home_, TESSARD_PATH, service);
    ASSERT_GT(pid_, 0);
  }

  std::string DriverLog() { return testing::TessardLog(home_); }

  // The driver's lines on standard error that contain `text`.
  std::vector<std::string> LogLinesWith(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream log(DriverLog());
    for (std::string line; std::getline(log, line);)
      if (line.find(text) != std::string::npos)
        lines.push_back(line);
    return lines;
  }

  fs::path home_;
  tools::ServerSimulator server_;
  std::optional<NotifySocket> notify_;
  pid_t pid_ = -1;
};

TEST_F(ServiceEndToEnd, ReadyAfterStartUpThenWatchdogPingsThenStoppingOnSigterm) {
  const uint16_t port = testing::FreePort();
  StartAsService(port);
  ASSERT_EQ(notify_->Receive(kWaitMs), "READY=1") << DriverLog();
  // One line at the start tells what the driver runs with.
  const auto starting = LogLinesWith("starting version ");
  ASSERT_EQ(starting.size(), 1u) << DriverLog();
  EXPECT_NE(starting[0].find(std::string(kProgramVersion) + " in " + fs::canonical(home_).string() +
                             ": receiver COM0, server 127.0.0.1:" + std::to_string(server_.Port()) +
                             ", local TCP service 0.0.0.0:" + std::to_string(port) +
                             ", metrics off, FirstNumber 1"),
            std::string::npos)
      << starting[0];
  // The local TCP service is the last step of the start-up sequence: at
  // READY=1 it accepts at the first attempt.
  platform::TcpConnection peer;
  std::string error;
  EXPECT_TRUE(peer.Connect("127.0.0.1", port, 1000, &error)) << error;

  // One second at a ping every 100 ms; a loaded machine may delay a few.
  const std::vector<std::string> messages = notify_->ReceiveFor(1000);
  EXPECT_GE(messages.size(), 4u);
  EXPECT_LE(messages.size(), 12u);
  for (const std::string& m : messages)
    EXPECT_EQ(m, "WATCHDOG=1");

  kill(pid_, SIGTERM);
  std::optional<std::string> message;
  while ((message = notify_->Receive(kWaitMs)) && *message == "WATCHDOG=1") {
  }
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(testing::WaitForExit(&pid_, 5000), 0) << DriverLog();
  const auto stopping = LogLinesWith("stopping on signal 15");
  ASSERT_EQ(stopping.size(), 1u) << DriverLog();
  EXPECT_EQ(stopping[0].substr(0, 3), "<6>") << "information priority: " << stopping[0];
}

TEST_F(ServiceEndToEnd, AnErrorCarriesTheJournalsErrorPriority) {
  platform::TcpListener taken;
  std::string error;
  ASSERT_TRUE(taken.Listen("127.0.0.1", 0, &error)) << error;
  StartAsService(taken.Port());
  ASSERT_EQ(notify_->Receive(kWaitMs), "READY=1") << DriverLog();
  const std::string text = "cannot listen on port " + std::to_string(taken.Port());
  ASSERT_TRUE(testing::WaitFor([&] { return !LogLinesWith(text).empty(); }, kWaitMs))
      << DriverLog();
  for (const std::string& line : LogLinesWith(text))
    EXPECT_EQ(line.substr(0, 3), "<3>") << "error priority: " << line;
  kill(pid_, SIGTERM);
  EXPECT_EQ(testing::WaitForExit(&pid_, 5000), 0) << DriverLog();
}

TEST_F(ServiceEndToEnd, AWatchdogMeantForAnotherProcessIsNotPinged) {
  StartAsService(testing::FreePort(), /*ownWatchdog=*/false);
  ASSERT_EQ(notify_->Receive(kWaitMs), "READY=1") << DriverLog();
  EXPECT_EQ(notify_->ReceiveFor(500), std::vector<std::string>{});
  kill(pid_, SIGTERM);
  EXPECT_EQ(testing::WaitForExit(&pid_, 5000), 0) << DriverLog();
}

// What the real program did with a command line: its exit status and outputs.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs tessard with `arguments` in `directory`, offscreen, its outputs kept
// in `outputs`; a program that has not ended within 5 s is killed.
ProgramRun RunTessard(const fs::path& directory, const fs::path& outputs,
                      const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(directory.c_str()) != 0)
      _exit(126);
    if (!freopen((outputs / "out").c_str(), "w", stdout) ||
        !freopen((outputs / "err").c_str(), "w", stderr))
      _exit(126);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> argv{const_cast<char*>(TESSARD_PATH)};
    for (const std::string& a : arguments)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TESSARD_PATH, argv.data());
    _exit(127);
  }
  pid_t pid = child;
  ProgramRun run;
  run.status = testing::WaitForExit(&pid, 5000);
  testing::KillTessard(&pid);
  run.out = FileText(outputs / "out");
  run.err = FileText(outputs / "err");
  return run;
}

// A directory of its own for each run, and one for the outputs beside it.
class ProgramRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("tessard-runs-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "outputs");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path FreshDirectory(const std::string& name) {
    const fs::path directory = base_ / name;
    fs::create_directories(directory);
    return directory;
  }

  fs::path base_;
};

TEST_F(ProgramRuns, TheCommandLineIsReadBeforeAnythingElse) {
  const std::string version = "tessard " + std::string(kProgramVersion) + "\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // the whole of standard output, or a part of it after '~'
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "~  -C, --home DIR", ""},
      {{"-h"}, 0, "~      --check-config", ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"--bogus"}, 2, "", "unknown option --bogus\nUsage: tessard"},
      {{"-x"}, 2, "", "unknown option -x\nUsage: tessard"},
      {{"stray"}, 2, "", "unexpected argument stray\nUsage: tessard"},
      {{"--headless", "stray"}, 2, "", "unexpected argument stray"},
      {{"-platform", "xcb"}, 2, "", "unknown option -p\n"},
      {{"--home"}, 2, "", "--home needs a value\nUsage: tessard"},
      {{"--home", "missing"}, 2, "", "cannot change to the home missing: "},
      {{"-C", "missing", "--headless"}, 2, "", "cannot change to the home missing: "},
      {{"--check-config"}, 1, "~tessard.ini does not exist: every key has its default", ""},
      {{"--check-config", "--home", "."}, 1, "~[main] FirstNumber = 1 (default)\n", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.arguments)
      name += " " + a;
    const fs::path directory = FreshDirectory("run" + std::to_string(index++));
    const ProgramRun run = RunTessard(directory, base_ / "outputs", c.arguments);
    EXPECT_EQ(run.status, c.status) << name << "\n" << run.err;
    if (!c.out.empty() && c.out[0] == '~')
      EXPECT_NE(run.out.find(c.out.substr(1)), std::string::npos) << name << "\n" << run.out;
    else
      EXPECT_EQ(run.out, c.out) << name;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << name << "\n" << run.err;
    // No zone-state file, no journal, no library log: nothing at all.
    EXPECT_TRUE(fs::is_empty(directory)) << name;
  }
}

// A FirstNumber present but no number 0-255 refuses the start, as another
// copy in the home does, before the home is touched. A missing one is 1: every
// ServiceEndToEnd test above runs without it.
TEST_F(ProgramRuns, AFirstNumberThatDoesNotReadRefusesTheStart) {
  for (const std::string value : {"5x", "256", "-1", " 12 abc"}) {
    const fs::path directory = FreshDirectory("first-number" + std::to_string(getpid()));
    std::ofstream(directory / "tessard.ini") << "[main]\r\nFirstNumber=" << value << "\r\n";
    const ProgramRun run = RunTessard(directory, base_ / "outputs", {"--headless"});
    EXPECT_EQ(run.status, kExitStartRefused) << value << "\n" << run.err;
    EXPECT_NE(run.err.find("FirstNumber \"" + value.substr(value.find_first_not_of(' ')) +
                           "\" in tessard.ini is no number 0-255"),
              std::string::npos)
        << value << "\n"
        << run.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1)
        << value << ": only tessard.ini";
    fs::remove_all(directory);
  }
}

}  // namespace
}  // namespace tessar
