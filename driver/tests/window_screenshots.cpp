// Pictures of the driver window for the README, in a temporary home over a
// fake receiver whose link is up:
//   window_screenshots <directory> [server port]
// writes tessard-default.png (page "Default" once an alarm has come in through
// the local TCP service and the connection log has filled), tessard-setup.png
// (page "setup" after a scan) and tessard-password.png (the password form with
// three digits typed). With the port of a message-server simulator the server
// link comes up; without one it stays down. Under an X server (Xvfb) the
// pictures are taken from the screen; on the offscreen platform the windows
// paint themselves into them.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_receiver.h"
#include "frame/admshowmes.h"
#include "frame/ma.h"
#include "frame/pasx.h"
#include "platform/tcp.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Lets the windows be drawn and the timers run, up to `ms` or until `done`.
void Settle(
    int ms, const std::function<bool()>& done = [] { return false; }) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms && !done()) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

bool Picture(QWidget& window, const fs::path& file) {
  Settle(400);
  QPixmap picture;
  if (QGuiApplication::platformName() != "offscreen" && window.windowHandle() != nullptr)
    picture = window.windowHandle()->screen()->grabWindow(window.winId());
  if (picture.isNull())
    picture = window.grab();
  return picture.save(QString::fromStdString(file.string()), "PNG");
}

// An alarm of device 37, zone 3, as a receiver line to the local TCP service;
// true once the service has answered it.
bool SendAlarm(uint16_t port) {
  tessar::platform::TcpConnection peer;
  if (!peer.Connect("127.0.0.1", port, 2000, nullptr))
    return false;
  std::array<uint8_t, 13> body{};
  body[2] = 37 >> 4;
  body[3] = static_cast<uint8_t>((37 & 0x0F) << 4 | 2);
  body[12] = 1 << 2;
  std::string line = "12:00:00 R(1) Slot01 t ";
  char pair[3];
  for (const uint8_t b : body) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
  }
  line += " 07\r\n\r\n";
  if (peer.WriteAll(reinterpret_cast<const uint8_t*>(line.data()), line.size(), 2000) !=
      tessar::platform::IoResult::kOk)
    return false;
  // The greeting, then the answer to the empty line ("D7/").
  std::string answer;
  uint8_t buffer[256];
  for (int i = 0; i < 20 && answer.find("D7/") == std::string::npos; ++i) {
    size_t received = 0;
    if (peer.ReadSome(buffer, sizeof buffer, 100, received) != tessar::platform::IoResult::kOk &&
        received == 0)
      continue;
    answer.append(reinterpret_cast<const char*>(buffer), received);
  }
  return answer.find("D7/") != std::string::npos;
}

void Type(QWidget* widget, const char* digits) {
  for (const char* key = digits; *key != '\0'; ++key) {
    QKeyEvent press(QEvent::KeyPress, *key, Qt::NoModifier, QString(QChar(*key)));
    QApplication::sendEvent(widget, &press);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <directory> [server port]\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const std::string serverPort = argc == 3 ? argv[2] : "1";
  QApplication application(argc, argv);
  const fs::path home = fs::temp_directory_path() / ("tessard-shots-" + std::to_string(getpid()));
  fs::create_directories(home);
  const uint16_t tcpPort = tessar::testing::FreePort();
  std::ofstream(home / "tessard.ini") << "[main]\nComPort=COM3\nTcpPort=" << tcpPort
                                      << "\nTcpAddress=127.0.0.1\n[ServerHost]\n"
                                         "Address=127.0.0.1\nPort="
                                      << serverPort << "\n";

  tessar::testing::FakeReceiver receiver;
  receiver.activity = 1;
  tessar::TForm1::Settings settings;
  settings.interactive = false;
  settings.trayAvailable = false;
  settings.core.receiver = &receiver;
  settings.core.configurationPath = (home / "tessard.ini").string();
  settings.core.zoneFile = (home / "sost.mem").string();
  settings.core.zntlogDirectory = (home / "zntlog").string();
  settings.core.session.startDirectory = home.string() + "/";
  bool ok = false;
  {
    tessar::TForm1 form(tessar::platform::SystemClock(), settings);
    tessar::TForm2 passwordForm(&form);
    tessar::Tadvsm noticeForm(&form);
    tessar::DriverCore::StartFailure failure;
    if (!form.FormCreate(&failure)) {
      std::fprintf(stderr, "%s\n", failure.report.english.c_str());
      return 1;
    }
    form.SetForms(&passwordForm, &noticeForm);
    form.show();
    // The server session comes up (when a server listens) and writes its lines.
    Settle(5000, [&] { return form.Core().ServerOnline() && form.Memo1->blockCount() >= 3; });
    if (!SendAlarm(tcpPort))
      std::fprintf(stderr, "the alarm did not reach the local TCP service\n");
    Settle(1500, [&] { return form.Label2->text() == "1"; });
    ok = Picture(form, out / "tessard-default.png");
    form.AdvGlowButton47->click();
    form.AdvGlowButton1->click();
    ok = Picture(form, out / "tessard-setup.png") && ok;
    passwordForm.show();
    Type(passwordForm.MaskEdit1, "482");
    ok = Picture(passwordForm, out / "tessard-password.png") && ok;
    passwordForm.hide();
    form.StopBySystem();
  }
  fs::remove_all(home);
  if (!ok)
    std::fprintf(stderr, "the pictures could not be written to %s\n", out.string().c_str());
  return ok ? 0 : 1;
}
