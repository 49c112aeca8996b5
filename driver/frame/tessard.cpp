// tessard: the driver program. Its command line is read before the window
// toolkit starts, and the toolkit is given none of it: QT_QPA_PLATFORM chooses
// its platform. Without a display (or with --headless) it runs
// on Qt's offscreen platform, as a service does; SIGTERM and SIGINT run the
// stopping steps without the closing password and end it with status 0, also
// while a box or a form is open at a desktop. A copy started in the home of
// one that runs says so and ends with kExitStartRefused, and so does a start
// with a FirstNumber that is no number 0-255.
// `tessard --status` asks the driver running in the home for its metrics and
// sums them up, and `tessard --check-config` checks tessard.ini and what it
// names, both before any part of the toolkit is made.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "frame/admshowmes.h"
#include "frame/command_line.h"
#include "frame/configuration.h"
#include "frame/exit_status.h"
#include "frame/ma.h"
#include "frame/pasx.h"
#include "metrics/status_report.h"
#include "platform/clock.h"
#include "platform/process_signals.h"
#include "platform/service_log.h"

namespace {

using tessar::platform::Severity;
using tessar::platform::WriteServiceLine;

// What the operator reads when FirstNumber keeps the driver from starting.
constexpr const char kFirstNumberInvalid[] =
    "Номер первого объекта (FirstNumber в tessard.ini) неверен: нужно число от 0 до 255. "
    "Драйвер не запущен. Сообщите администратору: после исправления запустите драйвер снова.";

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Picks the window platform before the toolkit starts. Asked for, or with no
// display at all, the driver runs offscreen. With a display and no platform
// named, the display's own platforms are tried and offscreen comes last: a
// display that cannot be reached (an X server not up yet, a session that
// ended) must not end the driver, whose alarms go on without the window.
// True when offscreen is only that last resort.
bool ChoosePlatform(bool headless) {
  if (headless) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return false;
  }
  if (Set("QT_QPA_PLATFORM"))
    return false;
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    WriteServiceLine(Severity::kInfo, "no display: running without a window (offscreen)");
    return false;
  }
  setenv("QT_QPA_PLATFORM", Set("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  return true;
}

// The home as an absolute path, for what the driver tells about it.
std::string CurrentHome() {
  std::error_code error;
  const std::filesystem::path home = std::filesystem::current_path(error);
  return error ? "." : home.string();
}

}  // namespace

int main(int argc, char** argv) {
  // A status request never starts a driver, whatever else the command line
  // holds; it reads its own options.
  if (tessar::AsksForStatus(argc, argv))
    return tessar::RunStatusCommand(argc, argv);
  const tessar::CommandLine line = tessar::ParseCommandLine(argc, argv);
  switch (line.action) {
    case tessar::CommandAction::kUsageError:
      std::fprintf(stderr, "tessard: %s\n%s", line.error.c_str(), tessar::kUsage);
      return tessar::kExitUsage;
    case tessar::CommandAction::kHelp:
      std::fputs(tessar::kUsage, stdout);
      return 0;
    case tessar::CommandAction::kVersion:
      std::puts(tessar::VersionLine().c_str());
      return 0;
    default:
      break;
  }
  if (!line.home.empty()) {
    std::error_code error;
    std::filesystem::current_path(line.home, error);
    if (error) {
      std::fprintf(stderr, "tessard: cannot change to the home %s: %s\n", line.home.c_str(),
                   error.message().c_str());
      return tessar::kExitUsage;
    }
  }
  if (line.action == tessar::CommandAction::kCheckConfig) {
    const tessar::ConfigurationCheck check = tessar::CheckConfiguration(CurrentHome());
    for (const std::string& text : check.lines)
      std::puts(text.c_str());
    return check.problems == 0 ? 0 : 1;
  }
  const bool offscreenLastResort = ChoosePlatform(line.headless);
  // No application display name: the toolkit would append it to every
  // window's title, and each title is exactly the text its window is given.
  // The toolkit gets the program's name only.
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  // Offscreen, no operator answers a box.
  const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen");
  if (headless && offscreenLastResort)
    WriteServiceLine(Severity::kWarning,
                     "the display could not be reached: running without a window (offscreen)");
  QApplication::setQuitOnLastWindowClosed(true);

  tessar::TForm1::Settings settings;
  settings.interactive = !headless;
  tessar::TForm1 form(tessar::platform::SystemClock(), settings);
  tessar::TForm2 passwordForm(&form);
  tessar::Tadvsm noticeForm(&form);

  const int stopFd = tessar::platform::InstallStopSignals();
  QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &form, [&form] {
    const int signal = tessar::platform::TakeStopSignal();
    WriteServiceLine(Severity::kInfo, "stopping on signal " + std::to_string(signal));
    tessar::platform::NotifyServiceManager("STOPPING=1");
    form.StopBySystem();
  });

  // A FirstNumber that does not read refuses the start before anything in the
  // home is touched: the events would go out under the wrong objects.
  const std::string firstNumberProblem =
      tessar::ReadConfiguration(tessar::kConfigurationFile).firstNumberProblem;
  if (!firstNumberProblem.empty()) {
    if (form.ReportFatalError({firstNumberProblem, kFirstNumberInvalid}))
      application.exec();
    return tessar::kExitStartRefused;
  }

  // No event loop runs during the start-up sequence: a stop asked for
  // meanwhile waits in the socket pair and is taken once the loop runs.
  tessar::DriverCore::StartFailure failure;
  if (!form.FormCreate(&failure)) {
    // At a desktop the reasons stay on screen until the operator has closed
    // them or the system asks for the stop.
    if (form.ReportFatalError(failure.report))
      application.exec();
    return failure.refused ? tessar::kExitStartRefused : 1;
  }
  form.SetForms(&passwordForm, &noticeForm);
  form.show();
  tessar::platform::NotifyServiceManager("READY=1");
  // The watchdog is pinged from the main thread's own timer: a main thread
  // that stops turning stops the pings, and the service manager restarts it.
  QTimer watchdog;
  if (const int ping = tessar::platform::WatchdogPingMs(); ping > 0) {
    QObject::connect(&watchdog, &QTimer::timeout,
                     [] { tessar::platform::NotifyServiceManager("WATCHDOG=1"); });
    watchdog.start(ping);
  }
  return application.exec();
}
