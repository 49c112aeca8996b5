// The window classes on the offscreen platform: the indicator pictures, the
// password gate's three results and its entry, the notice layout, the error
// boxes and their texts, a second copy, the system's stop with forms open, the
// receiver port's stop and start, the port scan over pseudo-terminals, the
// elapsed time, and minimising and restoring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "fake_receiver.h"
#include "frame/admshowmes.h"
#include "frame/exit_status.h"
#include "frame/ma.h"
#include "frame/operator_texts.h"
#include "frame/password_gate.h"
#include "frame/pasx.h"
#include "netlink/packets.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tessard-window-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // A server port nobody listens on: the session thread only tries. The
    // delivery journal goes to the directory of PathForSoob: the home, not
    // the directory the test runs in.
    mainKeys_ = "TcpPort=" + std::to_string(testing::FreePort()) +
                "\nPathForSoob=" + home_.string() + "/\n";
    std::ofstream(home_ / "tessard.ini") << "[main]\nComPort=COM3\n"
                                         << mainKeys_ << "[ServerHost]\nPort=1\n";
  }
  void TearDown() override { fs::remove_all(home_); }

  TForm1::Settings Settings() {
    TForm1::Settings s;
    s.interactive = false;
    s.core.receiver = &receiver_;
    s.core.configurationPath = (home_ / "tessard.ini").string();
    s.core.zoneFile = (home_ / "sost.mem").string();
    s.core.session.startDirectory = home_.string() + "/";
    s.core.passwordSeed = 7;
    s.core.zntlogDirectory = (home_ / "zntlog").string();
    s.core.watchPortPosts = [this](int32_t code, const Bytes& payload) {
      posted_.push_back({code, payload});
    };
    return s;
  }

  struct Posted {
    int32_t code;
    Bytes payload;
    bool operator==(const Posted&) const = default;
  };
  static Posted PortState(const std::string& portText, uint8_t state) {
    return {CMD_PORT_STATE, PortStatePayload(portText, state)};
  }

  testing::FakeReceiver receiver_;
  fs::path home_;
  // The [main] keys after ComPort.
  std::string mainKeys_;
  std::vector<Posted> posted_;
};

void ExpectPicture(const QLabel* label, const IndicatorPixels& pixels, const char* name) {
  const QImage image = label->pixmap().toImage();
  ASSERT_EQ(image.width(), kIndicatorSize) << name;
  ASSERT_EQ(image.height(), kIndicatorSize) << name;
  for (int y = 0; y < kIndicatorSize; ++y) {
    for (int x = 0; x < kIndicatorSize; ++x) {
      ASSERT_EQ(image.pixel(x, y) & 0xFFFFFFu, pixels[static_cast<size_t>(y * kIndicatorSize + x)])
          << name << " at " << x << "," << y;
    }
  }
}

TEST_F(WindowTest, StartUpShowsWhatTheCoreReports) {
  TForm1 form(platform::SystemClock(), Settings());
  DriverCore::StartFailure failure;
  ASSERT_TRUE(form.FormCreate(&failure)) << failure.report.english;
  EXPECT_EQ(form.Label4->text().toStdString(), "COM3");
  EXPECT_EQ(form.Label20->text().toStdString(), form.Core().ClosingPassword());
  EXPECT_EQ(form.Label2->text().toStdString(), "0");
  EXPECT_EQ(form.Label21->text().toStdString(), texts::kElapsedBefore);
  EXPECT_EQ(form.Notebook1->currentWidget()->objectName().toStdString(), "Default");
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3}));
  EXPECT_TRUE(form.Timer3->isActive());
  EXPECT_TRUE(form.Timer4->isActive()) << "the fetch step";
  EXPECT_TRUE(form.Timer1->isActive());
  // Both pictures are drawn at start, red: no server yet, and a receiver that
  // never comes up looks like one that was lost.
  ExpectPicture(form.Image3, DrawIndicator(false, 0), "Image3");
  ExpectPicture(form.Image2, DrawIndicator(false, 0), "Image2");
}

// Label21 counts whole hours: a receiver silent for a day and more shows it.
TEST_F(WindowTest, TheElapsedTimeCountsWholeHours) {
  platform::ManualClock clock;
  TForm1 form(clock, Settings());
  DriverCore::StartFailure failure;
  ASSERT_TRUE(form.FormCreate(&failure)) << failure.report.english;
  struct Step {
    uint32_t advanceMs;
    const char* shown;
  } steps[] = {{5000, "0:00:05"}, {3600 * 1000, "1:00:05"}, {24 * 3600 * 1000, "25:00:05"}};
  for (const Step& step : steps) {
    clock.Advance(step.advanceMs);
    form.Core().Timer1Timer();
    EXPECT_EQ(form.Label21->text().toStdString(), step.shown);
  }
  form.Core().Shutdown();
}

TEST_F(WindowTest, IndicatorPictures) {
  TForm1 form(platform::SystemClock(), Settings());
  struct Case {
    bool up;
    int frame;
  } cases[] = {{true, 0}, {false, 5}, {true, 13}, {false, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    form.DrawStationIndicator(DrawIndicator(c.up, c.frame));
    ExpectPicture(form.Image2, DrawIndicator(c.up, c.frame), "Image2");
    form.DrawServerIndicator(DrawIndicator(!c.up, c.frame));
    ExpectPicture(form.Image3, DrawIndicator(!c.up, c.frame), "Image3");
  }
  // Spot checks of the picture itself: c = 13 puts the bar at 13 and 1.
  const QImage image = IndicatorPixmap(DrawIndicator(true, 13)).toImage();
  EXPECT_EQ(image.pixel(13, 8) & 0xFFFFFFu, kIndicatorUp);
  EXPECT_EQ(image.pixel(1, 8) & 0xFFFFFFu, kIndicatorUp);
  EXPECT_EQ(image.pixel(12, 8) & 0xFFFFFFu, kIndicatorWhite);
  EXPECT_EQ(image.pixel(2, 8) & 0xFFFFFFu, kIndicatorWhite);
}

// Answers the modal forms as an operator would: each step runs once its form
// is the active modal one.
class Operator {
 public:
  explicit Operator(std::vector<std::function<bool(QWidget*)>> steps) : steps_(std::move(steps)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal != nullptr && next_ < steps_.size() && steps_[next_](modal))
        ++next_;
    });
    timer_.start();
  }
  bool Done() const { return next_ == steps_.size(); }

 private:
  std::vector<std::function<bool(QWidget*)>> steps_;
  size_t next_ = 0;
  QTimer timer_;
};

std::function<bool(QWidget*)> TypePassword(const std::string& text, bool cancel = false) {
  return [text, cancel](QWidget* modal) {
    auto* form = dynamic_cast<TForm2*>(modal);
    if (form == nullptr)
      return false;
    form->MaskEdit1->setText(QString::fromStdString(text));
    (cancel ? form->BitBtn2 : form->BitBtn1)->click();
    return true;
  };
}

// The main window with its password and message forms, started as the
// program starts them; the forms go first, the main window is their parent.
struct StartedWindow {
  explicit StartedWindow(const TForm1::Settings& settings)
      : form(platform::SystemClock(), settings), passwordForm(&form), noticeForm(&form) {
    DriverCore::StartFailure failure;
    started = form.FormCreate(&failure);
    fatal = failure.report.english;
    form.SetForms(&passwordForm, &noticeForm);
  }
  TForm1 form;
  TForm2 passwordForm;
  Tadvsm noticeForm;
  bool started = false;
  std::string fatal;
};

// A window started at a desktop (boxes and notices shown) and shown; the tray
// as the desktop says, unless given.
std::unique_ptr<StartedWindow> ShownAtDesktop(TForm1::Settings settings,
                                              std::optional<bool> tray = std::nullopt) {
  settings.interactive = true;
  if (tray)
    settings.trayAvailable = tray;
  auto window = std::make_unique<StartedWindow>(settings);
  window->form.show();
  return window;
}

TEST_F(WindowTest, ClosingIsGuardedByTheClosingPassword) {
  const auto window = ShownAtDesktop(Settings());
  ASSERT_TRUE(window->started) << window->fatal;
  TForm1& form = window->form;
  const std::string password = form.Core().ClosingPassword();

  std::string notice;
  {
    Operator wrong({TypePassword("00000"), [&](QWidget* modal) {
                      auto* shown = dynamic_cast<Tadvsm*>(modal);
                      if (shown == nullptr)
                        return false;
                      notice = shown->label1->text().toStdString();
                      shown->Button1->click();
                      return true;
                    }});
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(wrong.Done());
  }
  EXPECT_EQ(notice, texts::kWrongPassword);
  EXPECT_TRUE(form.Timer3->isActive()) << "the driver goes on";
  {
    Operator cancel({TypePassword("", true)});
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(cancel.Done());
  }
  EXPECT_TRUE(receiver_.closed.empty());
  {
    Operator right({TypePassword(password)});
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(right.Done());
  }
  EXPECT_FALSE(form.Timer3->isActive());
  EXPECT_FALSE(form.Timer4->isActive());
  EXPECT_EQ(receiver_.closed, (std::vector<CommSession*>{testing::FakeReceiver::Handle()}));
}

// Tells whether an event loop ran while it was watching: a zero-delay timer
// fires only inside one. A box or form found open then is closed, so that a
// nested loop cannot hold the test.
class NestedLoopWatch {
 public:
  NestedLoopWatch() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      ran = true;
      if (auto* open = dynamic_cast<QDialog*>(QApplication::activeModalWidget()))
        open->reject();
    });
    timer_.start();
  }
  bool ran = false;

 private:
  QTimer timer_;
};

// What the driver writes to standard error while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(stderr);
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;)
      text += static_cast<char>(c);
    return text;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// A report whose window text is `russian`.
ErrorReport Report(const std::string& russian) {
  return {"english for " + russian, russian};
}

// The texts of the error boxes on screen.
std::vector<std::string> ErrorBoxTexts() {
  std::vector<std::string> texts;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* box = dynamic_cast<QMessageBox*>(window); box != nullptr && box->isVisible())
      texts.push_back(box->text().toStdString());
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST_F(WindowTest, StartUpErrorsAreShownOnceTheEventLoopRuns) {
  TForm1::Settings settings = Settings();
  settings.interactive = true;
  settings.trayAvailable = false;
  receiver_.openError = ZNT_ERR_RESOURCE;
  TForm1 form(platform::SystemClock(), settings);
  DriverCore::StartFailure failure;
  StandardErrorCapture standardError;
  {
    NestedLoopWatch watch;
    ASSERT_TRUE(form.FormCreate(&failure)) << failure.report.english;
    EXPECT_FALSE(watch.ran) << "the start-up sequence ran an event loop";
  }
  EXPECT_TRUE(ErrorBoxTexts().empty()) << "shown before the start-up sequence finished";
  form.show();
  QApplication::processEvents();
  // The window's language for the operator, English for the administrator.
  EXPECT_EQ(ErrorBoxTexts(), std::vector<std::string>{
                                 "Порт приёмника COM3 не открывается: устройства нет или порт "
                                 "занят другой программой. Проверьте, что приёмник подключён, и "
                                 "закройте программу, которая заняла порт. Драйвер сам повторяет "
                                 "попытки открыть порт."});
  const std::string written = standardError.Text();
  EXPECT_NE(written.find(" tessard: The receiver port COM3 could not be opened ("),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("Порт"), std::string::npos) << written;
  // A report that has only its English text still speaks Russian in the window.
  form.ReportError(std::string("The local TCP service cannot listen on port 1"));
  EXPECT_EQ(ErrorBoxTexts().size(), 2u);
  EXPECT_NE(standardError.Text().find("cannot listen on port 1"), std::string::npos);
  EXPECT_NE(std::find(ErrorBoxTexts().begin(), ErrorBoxTexts().end(), texts::kDriverFault),
            ErrorBoxTexts().end());
  form.StopBySystem();
}

// A copy started in the home of one that runs says why, alone, in the
// window's language, touches nothing and ends with its own exit status.
TEST_F(WindowTest, ASecondCopyShowsOnlyWhyItDoesNotStart) {
  StartedWindow first(Settings());
  ASSERT_TRUE(first.started) << first.fatal;
  testing::FakeReceiver otherReceiver;
  TForm1::Settings settings = Settings();
  settings.interactive = true;
  settings.trayAvailable = false;
  settings.core.receiver = &otherReceiver;
  TForm1 second(platform::SystemClock(), settings);
  StandardErrorCapture standardError;
  DriverCore::StartFailure failure;
  ASSERT_FALSE(second.FormCreate(&failure));
  EXPECT_TRUE(failure.refused);
  EXPECT_TRUE(second.ReportFatalError(failure.report)) << "a box is on screen";
  EXPECT_EQ(ErrorBoxTexts(),
            std::vector<std::string>{"Драйвер уже работает в каталоге " + home_.string() +
                                     ", вторая копия не запускается. Ничего делать не нужно: "
                                     "события принимает уже работающий драйвер."});
  // The driver's own lines; the toolkit's platform may add lines of its own.
  std::vector<std::string> lines;
  std::istringstream written(standardError.Text());
  for (std::string line; std::getline(written, line);)
    if (const size_t at = line.find(" tessard: "); at != std::string::npos)
      lines.push_back(line.substr(at + 10));
  EXPECT_EQ(lines, std::vector<std::string>{"another copy of tessard is already running in " +
                                            home_.string()});
  EXPECT_TRUE(otherReceiver.openedPorts.empty());
  EXPECT_EQ(kExitStartRefused, 78);
  second.StopBySystem();
  EXPECT_TRUE(first.form.Timer3->isActive()) << "the first copy runs on";
}

TEST_F(WindowTest, AnErrorBoxDoesNotWaitAndTheSameTextIsShownOnce) {
  const auto window = ShownAtDesktop(Settings());
  ASSERT_TRUE(window->started) << window->fatal;
  TForm1& form = window->form;
  QApplication::processEvents();
  auto closeBox = [](const std::string& text) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = dynamic_cast<QMessageBox*>(w);
          box != nullptr && box->isVisible() && box->text().toStdString() == text)
        box->button(QMessageBox::Ok)->click();
  };
  struct Step {
    const char* report;  // nullptr: the operator closes the box of "A"
    std::vector<std::string> shown;
  } steps[] = {{"A", {"A"}},      {"A", {"A"}},     {"B", {"A", "B"}},
               {"A", {"A", "B"}}, {nullptr, {"B"}}, {"A", {"A", "B"}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.report != nullptr ? step.report : "close A");
    NestedLoopWatch watch;
    if (step.report != nullptr)
      form.ReportError(Report(step.report));
    else
      closeBox("A");
    EXPECT_FALSE(watch.ran) << "an event loop ran inside";
    EXPECT_EQ(ErrorBoxTexts(), step.shown);
  }
  EXPECT_TRUE(form.Timer3->isActive());
}

// Has the system stop the driver from inside the event loop of the first
// form `isForm` accepts, as the signal's notifier would. What holds an event
// loop where none may run (an error box; a form still open after the stop) is
// closed and counted, so that it cannot hold the test.
class StopInside {
 public:
  StopInside(TForm1& form, std::function<bool(QWidget*)> isForm) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this, &form, isForm] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr)
        return;
      if (stopped || dynamic_cast<QMessageBox*>(modal) != nullptr) {
        ++held;
        if (auto* dialog = dynamic_cast<QDialog*>(modal))
          dialog->reject();
      } else if (isForm(modal)) {
        stopped = true;
        form.StopBySystem();
      }
    });
    timer_.start();
  }
  bool stopped = false;
  int held = 0;

 private:
  QTimer timer_;
};

TEST_F(WindowTest, AStopBySystemClosesWhatIsOpenAndTheWindow) {
  auto isPasswordForm = [](QWidget* w) { return dynamic_cast<TForm2*>(w) != nullptr; };
  auto isNotice = [](QWidget* w) { return dynamic_cast<Tadvsm*>(w) != nullptr; };
  auto noForm = [](QWidget*) { return false; };
  struct Case {
    const char* name;
    std::function<bool(QWidget*)> stopIn;  // the form the stop comes in
    std::function<void(TForm1&)> open;
  } cases[] = {
      {"an error box", noForm,
       [](TForm1& form) {
         form.ReportError(Report("E"));
         EXPECT_EQ(ErrorBoxTexts(), std::vector<std::string>{"E"});
         form.StopBySystem();
       }},
      {"a notice", isNotice, [](TForm1& form) { form.ShowNotice(texts::kWrongPassword); }},
      {"the password form of a close, with an error box", isPasswordForm,
       [](TForm1& form) {
         form.ReportError(Report("E"));
         EXPECT_TRUE(form.close());
       }},
      {"the notice of a wrong password at a close", isNotice,
       [](TForm1& form) {
         Operator wrong({TypePassword("00000")});
         EXPECT_TRUE(form.close());
         EXPECT_TRUE(wrong.Done());
       }},
      {"the password form of the port's stop", isPasswordForm,
       [](TForm1& form) { form.AdvGlowButton2->click(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_.closed.clear();
    const auto window = ShownAtDesktop(Settings(), false);
    ASSERT_TRUE(window->started) << window->fatal;
    TForm1& form = window->form;
    QApplication::processEvents();
    {
      StopInside stop(form, c.stopIn);
      c.open(form);
      EXPECT_EQ(stop.held, 0) << "a box waited in an event loop, or a form outlived the stop";
    }
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(window->passwordForm.isVisible());
    EXPECT_FALSE(window->noticeForm.isVisible());
    EXPECT_TRUE(ErrorBoxTexts().empty());
    EXPECT_FALSE(form.Timer3->isActive());
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_EQ(receiver_.closed, (std::vector<CommSession*>{testing::FakeReceiver::Handle()}))
        << "the session closed once, by the stopping steps";
    // Stopped, the driver opens nothing more: errors go to standard error
    // only and a notice returns at once.
    NestedLoopWatch watch;
    form.ReportError(Report("late"));
    form.ShowNotice(texts::kWrongPassword);
    EXPECT_FALSE(watch.ran);
    EXPECT_TRUE(ErrorBoxTexts().empty());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(WindowTest, AStopInsideAFormEndsTheRunningEventLoop) {
  const auto window = ShownAtDesktop(Settings(), false);
  ASSERT_TRUE(window->started) << window->fatal;
  TForm1& form = window->form;
  // The operator closes the window with an error box on screen; the stop
  // comes while the password form waits.
  QTimer::singleShot(0, &form, [&form] {
    form.ReportError(Report("E"));
    form.close();
  });
  StopInside stop(form, [](QWidget* w) { return dynamic_cast<TForm2*>(w) != nullptr; });
  // Fires only when the event loop would not end: a failure, not a wait.
  QTimer unended;
  unended.setSingleShot(true);
  QObject::connect(&unended, &QTimer::timeout, [] { QApplication::exit(1); });
  unended.start(5000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(stop.stopped);
  EXPECT_EQ(stop.held, 0);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(ErrorBoxTexts().empty());
}

TEST(PasswordForm, ThreeResults) {
  TForm2 form;
  form.SetClosingPassword("48213");
  EXPECT_EQ(form.windowTitle().toStdString(), texts::kPasswordCaption);
  struct Case {
    const char* typed;
    int result;
  } cases[] = {
      {"48213", kGateAccepted}, {"48212", kGateWrong}, {"4821", kGateWrong}, {"", kGateWrong}};
  for (const Case& c : cases) {
    form.MaskEdit1->setText(c.typed);
    form.BitBtn1->click();
    EXPECT_EQ(form.result(), c.result) << "'" << c.typed << "'";
  }
  form.BitBtn2->click();
  EXPECT_EQ(form.result(), kGateCancelled);
  form.setResult(0);
  form.reject();  // the form's close button
  EXPECT_EQ(form.result(), kGateCancelled);
}

// Types `keys` into `widget` as the keyboard would.
void Type(QWidget* widget, const std::string& keys) {
  for (const char key : keys) {
    const int code = key == '\r' ? static_cast<int>(Qt::Key_Return) : key;
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier,
                    key == '\r' ? QString() : QString(QChar(key)));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
  }
}

// The entry is empty each time the form opens: after one right password, a
// bare Enter is a wrong one and closes nothing.
TEST(PasswordForm, TheEntryIsEmptyEachTimeTheFormOpens) {
  TForm2 form;
  form.SetClosingPassword("48213");
  std::vector<std::string> atOpening;
  auto answer = [&](const std::string& keys) {
    return [&, keys](QWidget* modal) {
      if (modal != &form)
        return false;
      atOpening.push_back(form.MaskEdit1->text().toStdString());
      Type(form.MaskEdit1, keys);
      return true;
    };
  };
  Operator op({answer("48213\r"), answer("\r"), answer("4\r")});
  EXPECT_EQ(form.RunGate(), kGateAccepted);
  EXPECT_EQ(form.RunGate(), kGateWrong) << "a bare Enter";
  EXPECT_EQ(form.RunGate(), kGateWrong);
  EXPECT_TRUE(op.Done());
  EXPECT_EQ(atOpening, (std::vector<std::string>{"", "", ""}));
}

// One mask character per typed digit; only digits, at most five.
TEST(PasswordForm, ShowsOneMaskCharacterPerTypedDigit) {
  TForm2 form;
  form.show();
  struct Case {
    const char* typed;
    const char* text;
    const char* shown;
  } cases[] = {{"", "", ""},
               {"4", "4", "*"},
               {"482", "482", "***"},
               {"4a8-2", "482", "***"},
               {"48213", "48213", "*****"},
               {"482139", "48213", "*****"}};
  for (const Case& c : cases) {
    form.MaskEdit1->clear();
    Type(form.MaskEdit1, c.typed);
    EXPECT_EQ(form.MaskEdit1->text().toStdString(), c.text) << "'" << c.typed << "'";
    EXPECT_EQ(form.MaskEdit1->displayText().toStdString(), c.shown) << "'" << c.typed << "'";
  }
  form.hide();
}

TEST(NoticeForm, IsTenPixelsWideACharacterWithTheButtonCentred) {
  Tadvsm form;
  struct Case {
    const char* text;
    int width;
    int buttonLeft;
  } cases[] = {{texts::kAccessDenied, 390, 159}, {texts::kWrongPassword, 210, 69}};
  for (const Case& c : cases) {
    form.Prepare(c.text);
    EXPECT_EQ(form.width(), c.width) << c.text;
    EXPECT_EQ(form.Button1->x(), c.buttonLeft) << c.text;
    EXPECT_EQ(form.Button1->width(), 72);
    EXPECT_EQ(form.label1->width(), c.width);
    EXPECT_EQ(form.label1->x(), 2);
    EXPECT_EQ(form.label1->text().toStdString(), c.text);
  }
  EXPECT_EQ(form.label1->font().pixelSize(), 16);
  EXPECT_TRUE(form.label1->font().bold());
}

// Closes every notice that appears and keeps its text.
class NoticeWatcher {
 public:
  NoticeWatcher() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* shown = dynamic_cast<Tadvsm*>(QApplication::activeModalWidget())) {
        notices.push_back(shown->label1->text().toStdString());
        shown->Button1->click();
      }
    });
    timer_.start();
  }
  std::vector<std::string> notices;

 private:
  QTimer timer_;
};

class PortPageTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    TForm1::Settings settings = Settings();
    settings.interactive = true;
    settings.trayAvailable = false;
    window_ = std::make_unique<StartedWindow>(settings);
    ASSERT_TRUE(window_->started) << window_->fatal;
    form_ = &window_->form;
    form_->show();
  }
  void TearDown() override {
    DestroyWindow();
    WindowTest::TearDown();
  }
  void DestroyWindow() {
    form_ = nullptr;
    window_.reset();
  }

  // Presses the stop/start button, the operator typing `password` when the
  // form asks (cancelling when `cancel`); the notices shown.
  std::vector<std::string> PressStopStart(const std::string& password = "", bool cancel = false) {
    NoticeWatcher watcher;
    if (form_->AdvGlowButton2->text().toStdString() == texts::kStop) {
      Operator op({TypePassword(password, cancel)});
      form_->AdvGlowButton2->click();
      EXPECT_TRUE(op.Done()) << "the password form was shown";
    } else {
      form_->AdvGlowButton2->click();
    }
    return watcher.notices;
  }
  // The link as the supervision cycle last saw it.
  void SuperviseWithActivity(int activity) {
    receiver_.activity = activity;
    form_->Core().Timer3Timer();
  }
  void ExpectPage(const char* caption, bool listEnabled, bool rescanEnabled, const char* step) {
    EXPECT_EQ(form_->AdvGlowButton2->text().toStdString(), caption) << step;
    EXPECT_EQ(form_->AdvOfficeComboBox1->isEnabled(), listEnabled) << step;
    EXPECT_EQ(form_->AdvGlowButton1->isEnabled(), rescanEnabled) << step;
  }
  std::string Password() const { return form_->Core().ClosingPassword(); }

  std::unique_ptr<StartedWindow> window_;
  TForm1* form_ = nullptr;
};

TEST_F(PortPageTest, StopNeedsTheClosingPasswordAndStartDoesNot) {
  ExpectPage(texts::kStop, false, true, "at start");
  SuperviseWithActivity(1);

  // A wrong password: the notice, the port keeps running, the state posted.
  EXPECT_EQ(PressStopStart("00000"), (std::vector<std::string>{texts::kAccessDenied}));
  ExpectPage(texts::kStop, false, true, "after a wrong password");
  EXPECT_TRUE(receiver_.closed.empty());
  // Cancel: nothing shown, nothing changed, the state posted all the same.
  EXPECT_TRUE(PressStopStart("", true).empty());
  ExpectPage(texts::kStop, false, true, "after cancel");
  EXPECT_TRUE(receiver_.closed.empty());
  EXPECT_EQ(posted_, (std::vector<Posted>{PortState("3", 1), PortState("3", 1)}));

  // The right password: the session closes and the page offers the list; the
  // state posted is the one the supervision cycle saw last.
  posted_.clear();
  EXPECT_TRUE(PressStopStart(Password()).empty());
  ExpectPage(texts::kStart, true, true, "after the stop");
  EXPECT_EQ(receiver_.closed, (std::vector<CommSession*>{testing::FakeReceiver::Handle()}));
  EXPECT_EQ(form_->Core().Session(), nullptr);
  EXPECT_EQ(posted_, (std::vector<Posted>{PortState("3", 1)}));

  // A start with nothing in the list: a notice, the port stays stopped.
  posted_.clear();
  EXPECT_EQ(PressStopStart(), (std::vector<std::string>{texts::kNoPortToStart}));
  ExpectPage(texts::kStart, true, true, "after a start without a port");
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3}));

  // A start opens the port the list shows, without a password.
  form_->AdvOfficeComboBox1->addItem("COM7");
  SuperviseWithActivity(0);
  EXPECT_TRUE(PressStopStart().empty());
  ExpectPage(texts::kStop, false, false, "after the start");
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3, 7}));
  EXPECT_EQ(form_->Core().Session(), testing::FakeReceiver::Handle());
  EXPECT_EQ(form_->Core().State().PortText(), "7");
  EXPECT_EQ(posted_, (std::vector<Posted>{PortState("3", 1), PortState("7", 0)}));
}

TEST_F(PortPageTest, AStopWhileTheLinkIsDownStillClosesTheSession) {
  SuperviseWithActivity(0);
  ASSERT_EQ(form_->Core().State().ReceiverLinkState(), 0);
  EXPECT_TRUE(PressStopStart(Password()).empty());
  EXPECT_EQ(receiver_.closed, (std::vector<CommSession*>{testing::FakeReceiver::Handle()}));
  // A second close at shutdown would reach a session already closed.
  DestroyWindow();
  EXPECT_EQ(receiver_.closed.size(), 1u) << "closed once";
}

// A pseudo-terminal whose other end this test keeps open, as a serial port.
struct Terminal {
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
      path = ptsname(master);
  }
  ~Terminal() {
    if (master >= 0)
      close(master);
  }
  int master = -1;
  std::string path;
};

// Another process that holds a port, as a running program would.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &held, 1);
      for (;;)
        pause();
    }
    close(ready[1]);
    char held = 'n';
    held_ = read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

std::string ComPortIn(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("ComPort=", 0) == 0)
      return line.substr(8);
  return {};
}

// A scan lists the ports that can be opened and the one in use; it selects
// the port in use, or else the configured one when listed, else nothing. Only
// the operator's choice writes ComPort, so a start opens only a chosen port.
TEST_F(PortPageTest, TheScanListsExactlyThePortsThatCanBeOpened) {
  const fs::path zntlog = home_ / "zntlog";
  fs::create_directories(zntlog);
  Terminal free2, free3, held5, free9;
  for (const Terminal* t : {&free2, &free3, &held5, &free9})
    ASSERT_FALSE(t->path.empty());
  fs::create_symlink(free2.path, zntlog / "COM2");
  fs::create_symlink(free3.path, zntlog / "COM3");
  fs::create_symlink(held5.path, zntlog / "COM5");
  fs::create_symlink(free9.path, zntlog / "COM9");
  // A link to nothing is a port that cannot be opened.
  fs::create_symlink(home_ / "absent", zntlog / "COM4");
  Holder holder(held5.path);
  ASSERT_TRUE(holder.Held());
  const std::string inUse = std::string("COM3") + texts::kPortInUse;

  // The linked ports as the scan finds them; the others are this computer's
  // own /dev/ttyS devices, which are whatever they are here.
  auto linkedEntries = [&] {
    const std::set<std::string> names = {"COM2", "COM3", "COM4", "COM5", "COM9"};
    const QComboBox* list = form_->AdvOfficeComboBox1;
    std::vector<std::string> linked;
    for (int i = 0; i < list->count(); ++i)
      if (names.count(list->itemData(i, Qt::UserRole).toString().toStdString()) != 0)
        linked.push_back(list->itemText(i).toStdString());
    return linked;
  };
  auto current = [&] { return form_->AdvOfficeComboBox1->currentText().toStdString(); };

  // While the port runs, the scan lists it as in use and selects it.
  form_->AdvGlowButton1->click();
  EXPECT_EQ(linkedEntries(), (std::vector<std::string>{"COM2", inUse, "COM9"}));
  EXPECT_EQ(current(), inUse);
  EXPECT_EQ(ComPortIn(home_ / "tessard.ini"), "COM3");
  EXPECT_TRUE(posted_.empty());
  for (int i = 0; i < form_->AdvOfficeComboBox1->count(); ++i) {
    const std::string name = form_->AdvOfficeComboBox1->itemText(i).toStdString();
    const std::string tip =
        form_->AdvOfficeComboBox1->itemData(i, Qt::ToolTipRole).toString().toStdString();
    if (name == "COM2") {
      EXPECT_EQ(tip, (zntlog / "COM2").string() + " -> " + free2.path);
    } else if (name == inUse) {
      EXPECT_EQ(tip, (zntlog / "COM3").string() + " -> " + free3.path);
    } else if (name != "COM9") {
      EXPECT_EQ(tip, "/dev/ttyS" + std::to_string(std::stoi(name.substr(3)) - 1)) << name;
    }
  }
  // The probe leaves no exclusive mode behind for the library's open.
  for (const Terminal* t : {&free2, &free9}) {
    const int fd = open(t->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << t->path;
    int exclusive = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << t->path;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << t->path;
    close(fd);
  }

  // Stopped, the port is no longer in use; a scan selects the configured
  // port and writes nothing.
  SuperviseWithActivity(1);
  ASSERT_TRUE(PressStopStart(Password()).empty());
  EXPECT_EQ(current(), "COM3");
  posted_.clear();
  form_->AdvGlowButton1->click();
  EXPECT_EQ(linkedEntries(), (std::vector<std::string>{"COM2", "COM3", "COM9"}));
  EXPECT_EQ(current(), "COM3");
  EXPECT_EQ(ComPortIn(home_ / "tessard.ini"), "COM3");
  EXPECT_TRUE(posted_.empty());

  // Choosing COM9 from the list: ComPort becomes COM9, the rest of the file stays.
  form_->AdvOfficeComboBox1->setCurrentText("COM9");
  form_->AdvOfficeComboBox1Select();
  EXPECT_EQ(ComPortIn(home_ / "tessard.ini"), "COM9");
  std::ifstream in(home_ / "tessard.ini");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[main]\nComPort=COM9\n" + mainKeys_ + "[ServerHost]\nPort=1\n");
  EXPECT_EQ(posted_, (std::vector<Posted>{PortState("9", 1)}));

  // The configured port is held elsewhere now: the scan selects nothing, and
  // a start opens nothing.
  {
    Holder other(free9.path);
    ASSERT_TRUE(other.Held());
    form_->AdvGlowButton1->click();
  }
  EXPECT_EQ(form_->AdvOfficeComboBox1->currentIndex(), -1);
  EXPECT_EQ(ComPortIn(home_ / "tessard.ini"), "COM9");
  EXPECT_EQ(PressStopStart(), (std::vector<std::string>{texts::kNoPortToStart}));
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3}));

  // The operator's choice is what starts.
  form_->AdvOfficeComboBox1->setCurrentText("COM2");
  form_->AdvOfficeComboBox1Select();
  EXPECT_TRUE(PressStopStart().empty());
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3, 2}));
  EXPECT_EQ(current(), std::string("COM2") + texts::kPortInUse);
}

// Label4 names the port the driver has open or keeps trying to open, and
// nothing while it uses none.
TEST_F(PortPageTest, TheLabelShowsThePortInUse) {
  auto label = [&] { return form_->Label4->text().toStdString(); };
  EXPECT_EQ(label(), "COM3");
  SuperviseWithActivity(1);
  ASSERT_TRUE(PressStopStart(Password()).empty());
  EXPECT_EQ(label(), "");
  // An open that fails is tried again: the port is in use all the same.
  receiver_.openError = ZNT_ERR_RESOURCE;
  form_->AdvOfficeComboBox1->addItem("COM7");
  EXPECT_TRUE(PressStopStart().empty());
  EXPECT_EQ(receiver_.openedPorts, (std::vector<int>{3, 7}));
  EXPECT_EQ(label(), "COM7");
  EXPECT_EQ(form_->AdvOfficeComboBox1->currentText().toStdString(),
            std::string("COM7") + texts::kPortInUse);
  ASSERT_TRUE(PressStopStart(Password()).empty());
  EXPECT_EQ(label(), "");
  EXPECT_EQ(form_->AdvOfficeComboBox1->currentText().toStdString(), "COM7");
}

TEST_F(PortPageTest, ASelectionThatCannotBeWrittenChangesNothing) {
  SuperviseWithActivity(0);
  ASSERT_TRUE(PressStopStart(Password()).empty());
  posted_.clear();
  // The configuration file is a directory: nothing can be written.
  fs::remove(home_ / "tessard.ini");
  fs::create_directories(home_ / "tessard.ini");
  form_->AdvOfficeComboBox1->addItem("COM6");
  form_->AdvOfficeComboBox1Select();
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(form_->Core().State().PortText(), "3");
  // An empty list names no port: nothing is written either.
  fs::remove_all(home_ / "tessard.ini");
  form_->AdvOfficeComboBox1->clear();
  form_->AdvOfficeComboBox1Select();
  EXPECT_FALSE(fs::exists(home_ / "tessard.ini"));
  EXPECT_TRUE(posted_.empty());
}

// A click on the tray icon brings the window back, as "Восстановить" does;
// the context click only opens the menu.
TEST_F(WindowTest, AClickOnTheTrayIconRestoresTheWindow) {
  const auto window = ShownAtDesktop(Settings(), true);
  ASSERT_TRUE(window->started) << window->fatal;
  TForm1& form = window->form;
  for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
    SCOPED_TRACE(reason);
    form.showMinimized();
    QApplication::processEvents();
    ASSERT_FALSE(form.isVisible());
    Q_EMIT form.RxTrayIcon1->activated(QSystemTrayIcon::Context);
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible()) << "the context click opens the menu only";
    Q_EMIT form.RxTrayIcon1->activated(reason);
    QApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
  }
}

TEST_F(WindowTest, MinimisingHidesTheWindowOnlyWhereATrayShowsTheIcon) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    TForm1::Settings settings = Settings();
    settings.interactive = true;
    settings.trayAvailable = tray;
    StartedWindow window(settings);
    ASSERT_TRUE(window.started) << window.fatal;
    TForm1& form = window.form;
    EXPECT_EQ(form.RxTrayIcon1->toolTip().toStdString(), texts::kMainCaption);
    const QList<QAction*> items = form.RxTrayIcon1->contextMenu()->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text().toStdString(), texts::kTrayRestore);
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text().toStdString(), texts::kTrayClose);

    form.show();
    form.showMinimized();
    QApplication::processEvents();
    EXPECT_EQ(form.isVisible(), !tray);
    EXPECT_TRUE(form.isMinimized() || tray);

    form.N4->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());

    // "Закрыть" asks for the password, here while minimised to the tray.
    form.showMinimized();
    QApplication::processEvents();
    {
      Operator cancel({TypePassword("", true)});
      form.N6->trigger();
      EXPECT_TRUE(cancel.Done());
    }
    EXPECT_TRUE(form.Timer3->isActive()) << "cancelled: the driver goes on";
    {
      Operator right({TypePassword(form.Core().ClosingPassword())});
      form.N6->trigger();
      EXPECT_TRUE(right.Done());
    }
    EXPECT_FALSE(form.Timer3->isActive());
  }
}

}  // namespace
}  // namespace tessar

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
