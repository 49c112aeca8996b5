// The driver core's start-up and stopping steps without a window: what it
// does when the library, the port or the zone-state file are not as they
// should be, and a shutdown while the session thread waits for the window.
#include "frame/driver_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake_receiver.h"
#include "frame/password_gate.h"
#include "platform/serial_probe.h"
#include "platform/tcp.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;
using testing::FakeReceiver;

// Stands in for the core's window: it keeps every error report, indicator drawing, elapsed text
// and connection log the core hands it, so a test can read them back afterwards; the counters are
// dropped.
struct RecordingWindow : CoreWindow {
  void ShowCounters(int32_t, int32_t) override {}
  void DrawStationIndicator(const IndicatorPixels& p) override { station.push_back(p); }
  void DrawServerIndicator(const IndicatorPixels& p) override { server.push_back(p); }
  void ReportError(const ErrorReport& report) override {
    errors.push_back(report.english);
    russian.push_back(report.russian);
  }
  // A plain-text report goes through the two-language overload with an empty operator text, so
  // `russian` gets one entry for every entry of `errors` and the two stay index-aligned.
  void ReportError(const std::string& text) override { ReportError(ErrorReport{text, ""}); }
  void SetElapsedText(const std::string& text) override { elapsed = text; }
  void ShowConnectionLog(const std::vector<std::string>& lines) override { log = lines; }

  // True when any recorded English report contains `part` anywhere, so a test can match a fragment
  // such as "error 99" inside a longer sentence.
  bool Reported(const std::string& part) const {
    for (const auto& e : errors)
      if (e.find(part) != std::string::npos)
        return true;
    return false;
  }
  std::vector<std::string> errors;
  // The operator's texts of the same reports.
  std::vector<std::string> russian;
  std::vector<IndicatorPixels> station;
  std::vector<IndicatorPixels> server;
  std::vector<std::string> log;
  std::string elapsed;
};

class DriverCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time apart, and
    // remove_all clears anything an earlier run left under the same name.
    home_ = fs::temp_directory_path() / ("tessard-core-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    WriteConfiguration("COM3", 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  // The delivery journal goes to the directory of PathForSoob: the home, not
  // the directory the test runs in.
  void WriteConfiguration(const std::string& comPort, int serverPort) {
    // Every call overwrites tessard.ini, and TcpPort is drawn anew from testing::FreePort each
    // time, so a test that rewrites the file for several cores gives each one its own listening
    // port.
    std::ofstream(home_ / "tessard.ini")
        << "[main]\nComPort=" << comPort << "\nTcpPort=" << testing::FreePort()
        << "\nPathForSoob=" << home_.string()
        << "/\n[ServerHost]\nAddress=127.0.0.1\nPort=" << serverPort << "\n";
  }

  // With a null `receiver`, the first two tests expect the core to load the library at
  // `libraryPath` itself and report what it could not find there.
  DriverCore::Options Options(ReceiverApi* receiver) {
    DriverCore::Options o;
    o.receiver = receiver;
    // The fixture never creates home/zntlog, so unless a test copies a library there, the load
    // fails with "No such file or directory".
    o.libraryPath = (home_ / "zntlog" / "libzntlink.so").string();
    o.configurationPath = (home_ / "tessard.ini").string();
    o.zoneFile = (home_ / "sost.mem").string();
    o.session.startDirectory = home_.string() + "/";
    // Further opens run in the tick that finds them due, on the test's thread.
    o.portRetry.background = false;
    return o;
  }

  fs::path home_;
  FakeReceiver receiver_;
  RecordingWindow window_;
};

// Start still returns true without a library; the core then has no session and no port in use, and
// both timers must run harmlessly with the receiver link state left at 0.
TEST_F(DriverCoreTest, ALibraryThatCannotBeLoadedIsReportedAndTheDriverRunsOn) {
  DriverCore core(window_, platform::SystemClock(), Options(nullptr));
  DriverCore::StartFailure failure;
  ASSERT_TRUE(core.Start(&failure)) << failure.report.english;
  const std::string library = (home_ / "zntlog/libzntlink.so").string();
  EXPECT_TRUE(window_.Reported("The receiver library " + library + " could not be loaded: "));
  EXPECT_TRUE(window_.Reported("No such file or directory")) << "the loader's reason";
  EXPECT_EQ(window_.russian,
            std::vector<std::string>{"Библиотека связи с приёмником " + library +
                                     " не загружается, и драйвер работает без приёмника: "
                                     "сообщения с него не поступают. Сообщите администратору: "
                                     "драйвер нужно переустановить."});
  EXPECT_EQ(core.Session(), nullptr);
  EXPECT_EQ(core.PortInUse(), "") << "nothing can open it";
  core.Timer3Timer();
  core.Timer1Timer();
  EXPECT_EQ(core.State().ReceiverLinkState(), 0);
}

// The library at PARTIAL_LIBRARY_PATH lacks the nine entry points listed below; each must be named
// in a report, while ZNT_InitComm must not be reported as missing.
TEST_F(DriverCoreTest, MissingEntryPointsAreNamedAndNeverCalled) {
  fs::create_directories(home_ / "zntlog");
  fs::copy_file(PARTIAL_LIBRARY_PATH, home_ / "zntlog" / "libzntlink.so");
  DriverCore core(window_, platform::SystemClock(), Options(nullptr));
  DriverCore::StartFailure failure;
  ASSERT_TRUE(core.Start(&failure)) << failure.report.english;
  for (const char* name :
       {"ZNT_CloseComm", "ZNT_GetLastError", "ZNT_SetTime", "ZNT_GetTime", "ZNT_GetCommPort",
        "ZNT_GetSlotNum", "ZNT_GetSlotInfo", "ZNT_GetMsg", "ZNT_GetMsgNum"}) {
    EXPECT_TRUE(window_.Reported(std::string("has no entry point ") + name)) << name;
  }
  EXPECT_FALSE(window_.Reported("ZNT_InitComm;"));
  // The tick and the shutdown are the paths that would use the missing entry points; the test
  // passes only if they run without crashing.
  core.Timer3Timer();
  core.Shutdown();
}

// Each problem is told twice: in English on standard error for the
// administrator, and in Russian in the window, saying what to do.
TEST_F(DriverCoreTest, PortProblemsAreExplained) {
  // `opened` lists the port numbers the fake receiver was asked to open, `reported` is a fragment
  // of the English report, and `russian` is the operator's full text.
  struct Case {
    const char* comPort;
    int openError;
    std::vector<int> opened;
    const char* reported;
    const char* russian;
  } cases[] = {
      {"COMx",
       0,
       {},
       "ComPort \"COMx\"",
       "Порт приёмника в настройках драйвера указан неверно («COMx»), порт не открыт. Выберите "
       "порт на странице «Настройки»: «Остановить», «Сканировать заново», порт в списке, "
       "«Запустить»."},
      {"",
       0,
       {},
       "names no port number",
       "Порт приёмника в настройках драйвера указан неверно («»), порт не открыт. Выберите порт "
       "на странице «Настройки»: «Остановить», «Сканировать заново», порт в списке, "
       "«Запустить»."},
      {"COM7",
       ZNT_ERR_RESOURCE,
       {7},
       "its device is missing or another program holds it",
       "Порт приёмника COM7 не открывается: устройства нет или порт занят другой программой. "
       "Проверьте, что приёмник подключён, и закройте программу, которая заняла порт. Драйвер "
       "сам повторяет попытки открыть порт."},
      {"COM7",
       ZNT_ERR_LINE_SETTINGS,
       {7},
       "the port refused the line settings",
       "Порт COM7 не принимает настройки линии: вероятно, к нему подключён не приёмник. "
       "Проверьте, какой порт выбран на странице «Настройки». Драйвер сам повторяет попытки "
       "открыть порт."},
      {"COM7",
       ZNT_ERR_LINK,
       {7},
       "no receiver answered",
       "Приёмник на порту COM7 не отвечает. Проверьте питание приёмника и его кабель. Драйвер "
       "сам повторяет попытки открыть порт."},
      {"COM7",
       99,
       {7},
       "error 99",
       "Порт приёмника COM7 не открывается. Проверьте, что приёмник подключён и на странице "
       "«Настройки» выбран его порт. Драйвер сам повторяет попытки открыть порт."},
  };
  // Each case rewrites the configuration and builds its own receiver, window and core, so nothing
  // recorded in one case leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    WriteConfiguration(c.comPort, 1);
    FakeReceiver receiver;
    receiver.openError = c.openError;
    RecordingWindow window;
    DriverCore::Options options = Options(&receiver);
    // With this directory, COM7 is opened as port number 7 and the report names the device
    // /dev/ttyS6, one number lower.
    options.zntlogDirectory = (home_ / "zntlog").string();
    DriverCore core(window, platform::SystemClock(), options);
    DriverCore::StartFailure failure;
    ASSERT_TRUE(core.Start(&failure)) << failure.report.english;
    // For "COMx" and the empty name no open is tried at all, so the fake's list stays empty; for
    // COM7 it holds one attempt.
    EXPECT_EQ(receiver.openedPorts, c.opened);
    EXPECT_TRUE(window.Reported(c.reported)) << (window.errors.empty() ? "" : window.errors[0]);
    EXPECT_EQ(window.russian, std::vector<std::string>{c.russian});
    if (!c.opened.empty()) {
      EXPECT_TRUE(window.Reported("(/dev/ttyS6)")) << "the device it tried: " << window.errors[0];
    }
    EXPECT_EQ(core.Session(), nullptr);
    // No session was opened, so Shutdown must close nothing, and the fake's closed list stays
    // empty.
    core.Shutdown();
    EXPECT_TRUE(receiver.closed.empty()) << "nothing to close";
  }
}

// The zone-state file lies in a directory that does not exist: Start returns false before any port
// is opened, and `refused` stays false, which sets this failure apart from the second-copy refusal
// below.
TEST_F(DriverCoreTest, TheDriverDoesNotStartWithoutItsZoneStateFile) {
  DriverCore::Options options = Options(&receiver_);
  options.zoneFile = (home_ / "missing-directory" / "sost.mem").string();
  DriverCore core(window_, platform::SystemClock(), options);
  DriverCore::StartFailure failure;
  EXPECT_FALSE(core.Start(&failure));
  const std::string& english = failure.report.english;
  EXPECT_NE(english.find(options.zoneFile), std::string::npos) << english;
  EXPECT_NE(english.find("No such file or directory"), std::string::npos) << english;
  EXPECT_EQ(
      failure.report.russian,
      "Файл состояния зон " + options.zoneFile +
          " недоступен, драйвер не запущен. Сообщите администратору: файл и его каталог "
          "должны быть доступны драйверу для чтения и записи. Затем запустите драйвер снова.");
  EXPECT_FALSE(failure.refused);
  EXPECT_TRUE(receiver_.openedPorts.empty()) << "no port is opened for a driver that cannot run";
}

// The second copy finds the lock on sost.mem before it touches anything:
// its receiver port, library, delivery journal and listening ports. Its own
// configuration puts those elsewhere, so that anything it touched would show.
TEST_F(DriverCoreTest, ASecondCopyInTheSameHomeTouchesNothing) {
  // The first core holds the lock on sost.mem for the rest of the test.
  DriverCore first(window_, platform::SystemClock(), Options(&receiver_));
  DriverCore::StartFailure failure;
  ASSERT_TRUE(first.Start(&failure)) << failure.report.english;

  const fs::path elsewhere = home_ / "second";
  const uint16_t tcpPort = testing::FreePort();
  const uint16_t metricsPort = testing::FreePort();
  // COM5, new listening and metrics ports and a separate journal directory: anything the second
  // copy touched would show up as an open attempt, a listening port or a created directory.
  std::ofstream(home_ / "second.ini")
      << "[main]\nComPort=COM5\nTcpPort=" << tcpPort << "\nPathForSoob=" << elsewhere.string()
      << "/\nMetricsPort=" << metricsPort << "\n[ServerHost]\nAddress=127.0.0.1\nPort=1\n";
  FakeReceiver otherReceiver;
  RecordingWindow otherWindow;
  DriverCore::Options options = Options(&otherReceiver);
  options.configurationPath = (home_ / "second.ini").string();
  DriverCore second(otherWindow, platform::SystemClock(), options);
  EXPECT_FALSE(second.Start(&failure));
  // Only the refusal sets `refused`; the report goes to the caller in `failure` and never to the
  // second window.
  EXPECT_TRUE(failure.refused);
  EXPECT_EQ(failure.report.english,
            "another copy of tessard is already running in " + home_.string());
  EXPECT_EQ(failure.report.russian,
            "Драйвер уже работает в каталоге " + home_.string() +
                ", вторая копия не запускается. Ничего делать не нужно: события принимает уже "
                "работающий драйвер.");
  EXPECT_TRUE(otherWindow.errors.empty()) << otherWindow.errors[0];
  EXPECT_TRUE(otherReceiver.openedPorts.empty());
  EXPECT_FALSE(fs::exists(elsewhere)) << "the delivery journal's directory";
  // Each connection attempt to the second copy's ports must fail, which shows it never started
  // listening.
  for (const uint16_t port : {tcpPort, metricsPort}) {
    platform::TcpConnection peer;
    EXPECT_FALSE(peer.Connect("127.0.0.1", port, 1000, nullptr)) << port;
  }
  second.Shutdown();
  // The first copy runs on with its zone state.
  first.Timer3Timer();
  first.Timer1Timer();
  EXPECT_TRUE(window_.errors.empty()) << window_.errors[0];
  EXPECT_EQ(first.Session(), FakeReceiver::Handle());
}

TEST_F(DriverCoreTest, ShutdownWhileTheSessionThreadWaitsForTheWindow) {
  DriverCore::Options options = Options(&receiver_);
  std::atomic<int> wakes{0};
  // The window thread is busy: nothing runs the waiting hand-offs.
  options.wakeWindowThread = [&] { ++wakes; };
  auto core = std::make_unique<DriverCore>(window_, platform::SystemClock(), options);
  DriverCore::StartFailure failure;
  ASSERT_TRUE(core->Start(&failure)) << failure.report.english;
  // The session thread's first log line ("Соединение...") now waits for the window.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The test polls for up to ten seconds for the first wake, which marks the session thread
  // blocked on its log line.
  while (wakes.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(wakes.load(), 0) << "the session thread waits to write its log line";
  // Shutdown runs on another thread so the test can bound the wait; if it waited for the hand-off,
  // wait_for would time out after ten seconds and the test would fail.
  auto stopped = std::async(std::launch::async, [&] {
    core->Shutdown();
    return true;
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "shutdown must not wait for the window";
  EXPECT_TRUE(stopped.get());
  // The session the fake handed out was closed exactly once.
  EXPECT_EQ(receiver_.closed, (std::vector<CommSession*>{FakeReceiver::Handle()}));
  // The core is destroyed on the test's thread only after the shutdown thread has finished.
  core.reset();
}

// A port that did not open at start is opened by a later tick without the
// operator; while the operator has stopped the port nothing tries, and a start
// that fails tries again the same way.
TEST_F(DriverCoreTest, APortThatDidNotOpenIsOpenedAgainByItself) {
  // With both retry delays at 0, every Timer3Timer call finds a retry due.
  DriverCore::Options options = Options(&receiver_);
  options.portRetry.firstRetryMs = 0;
  options.portRetry.mostRetryMs = 0;
  receiver_.openError = ZNT_ERR_RESOURCE;
  DriverCore core(window_, platform::SystemClock(), options);
  DriverCore::StartFailure failure;
  ASSERT_TRUE(core.Start(&failure)) << failure.report.english;
  EXPECT_TRUE(window_.Reported("The driver tries again by itself.")) << window_.errors[0];
  // The port the core keeps retrying still counts as in use, although it is not open.
  EXPECT_EQ(core.PortInUse(), "COM3") << "the port it keeps trying";
  core.Timer3Timer();
  core.Timer3Timer();
  // Start makes one attempt and each of the two ticks makes one more: three opens of port 3.
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(core.Session(), nullptr);
  receiver_.openError = 0;
  // Once the open succeeds and the fake shows activity, the next tick opens the port on its fourth
  // attempt and sees the link in that same tick.
  receiver_.activity = 1;
  core.Timer3Timer();
  EXPECT_EQ(core.Session(), FakeReceiver::Handle());
  EXPECT_EQ(core.State().ReceiverLinkState(), 1) << "the same tick sees the link";
  core.Timer3Timer();
  EXPECT_EQ(receiver_.openedPorts.size(), 4u) << "no attempt once open";

  // This operator passes the password gate and discards the texts shown to the operator.
  const DriverCore::PortOperator op{[] { return kGateAccepted; }, [](const std::string&) {}};
  core.StopReceiverPort(op);
  EXPECT_EQ(core.PortInUse(), "");
  receiver_.openError = ZNT_ERR_LINK;
  // StartReceiverPort tries COM4 at once (the fifth attempt); it fails with a link error, and the
  // next tick tries again (the sixth).
  core.StartReceiverPort("COM4", op);
  EXPECT_EQ(receiver_.openedPorts.back(), 4);
  EXPECT_EQ(core.PortInUse(), "COM4");
  core.Timer3Timer();
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3, 3, 3, 3, 4, 4}));
  // After the stop, ticks make no further attempts, so the count stays at six and the port is no
  // longer running.
  core.StopReceiverPort(op);
  core.Timer3Timer();
  core.Timer3Timer();
  EXPECT_EQ(receiver_.openedPorts.size(), 6u) << "a stopped port is not tried";
  EXPECT_FALSE(core.PortRunning());
}

// The fetch step takes one receiver message per call into the journal while
// the driver supervises, and nothing once it has stopped.
TEST_F(DriverCoreTest, TheFetchStepTakesMessagesWhileTheDriverRuns) {
  // The fake holds four 13-byte messages; the fetch step takes one per call.
  receiver_.activity = 1;
  receiver_.messages.assign(4, std::vector<uint8_t>(13, 0x11));
  DriverCore core(window_, platform::SystemClock(), Options(&receiver_));
  core.FetchTimer();
  EXPECT_EQ(receiver_.messages.size(), 4u) << "not started";
  DriverCore::StartFailure failure;
  ASSERT_TRUE(core.Start(&failure)) << failure.report.english;
  core.FetchTimer();
  EXPECT_EQ(receiver_.messages.size(), 4u) << "no tick has seen the link up yet";
  // Trace of the count: the tick takes one message and the two fetches take one each, so 4 − 3
  // leaves 1, and the metrics count the 3 that were stored.
  core.Timer3Timer();  // tells the server, and takes one itself
  core.FetchTimer();
  core.FetchTimer();
  EXPECT_EQ(receiver_.messages.size(), 1u);
  EXPECT_EQ(core.Metrics().receiverMessages.load(), 3u) << "all stored";
  // After Shutdown, a fetch takes nothing, even though the fake reports activity again.
  core.Shutdown();
  receiver_.activity = 1;
  core.FetchTimer();
  EXPECT_EQ(receiver_.messages.size(), 1u) << "stopped";
}

// The port scan's probe on what a COM<n> path can be.
TEST_F(DriverCoreTest, OnlyAFreeTerminalPassesThePortProbe) {
  // This opens a pseudo-terminal; ptsname gives the path of its terminal side, which is the one
  // case that should pass the probe.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  std::ofstream(home_ / "plain-file") << "x";
  struct Case {
    const char* what;
    std::string path;
    bool usable;
  } cases[] = {
      {"no path", "", false},
      {"a path to nothing", (home_ / "absent").string(), false},
      {"a directory", home_.string(), false},
      {"a file that is no terminal", (home_ / "plain-file").string(), false},
      {"a free pseudo-terminal", terminal, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::ProbeSerialPort(c.path), c.usable) << c.what;

  // Held through another descriptor (another open of the same device), then
  // free again once that one lets go.
  const int holder = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  // An exclusive non-blocking flock on a second descriptor of the same terminal must make the
  // probe report the port as held; once that descriptor is closed, the probe passes again.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(platform::ProbeSerialPort(terminal)) << "held";
  close(holder);
  EXPECT_TRUE(platform::ProbeSerialPort(terminal)) << "released";
  // The master is closed only at the end, so the terminal path exists for every probe above.
  close(master);
}

}  // namespace
}  // namespace tessar
