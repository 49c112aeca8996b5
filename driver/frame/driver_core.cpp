#include "frame/driver_core.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include "common/ole_date.h"
#include "frame/command_line.h"
#include "frame/indicator.h"
#include "frame/operator_texts.h"
#include "frame/password_gate.h"
#include "netlink/packets.h"
#include "platform/descriptor_limit.h"
#include "platform/durable_files.h"
#include "platform/kill_point.h"
#include "platform/service_log.h"

namespace tessar {
namespace {

// Seed of the closing password: the clock, as the password must change at
// every start.
uint64_t ClockSeed(const platform::Clock& clock) {
  const platform::LocalTime t = clock.LocalNow();
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(wall) ^ (uint64_t{clock.TickMs()} << 32) ^
         static_cast<uint64_t>(t.millisecond);
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The driver's home: the directory of its zone-state file, absolute.
std::string HomeOf(const std::string& zoneFile) {
  return std::filesystem::path(AbsolutePath(zoneFile)).parent_path().string();
}

// True when another process holds the zone-state file's lock: another copy
// of the driver runs in this home. The lock is let go at once; the zone-state
// file takes it for good when it opens. A file that cannot be opened at all is
// left to that open, which says why.
bool ZoneFileHeldElsewhere(const std::string& zoneFile) {
  files::Status status;
  const std::unique_ptr<files::RandomAccessFile> file =
      files::RandomAccessFile::OpenOrCreate(zoneFile, status);
  return file != nullptr && !file->LockExclusive();
}

// What the operator reads when the port did not open with `error`.
const char* OpenErrorAdvice(int error) {
  switch (error) {
    case ZNT_ERR_RESOURCE:
      return texts::kPortMissingOrHeld;
    case ZNT_ERR_LINE_SETTINGS:
      return texts::kPortRefusesSettings;
    case ZNT_ERR_LINK:
      return texts::kReceiverSilent;
    default:
      return texts::kPortNotOpened;
  }
}

}  // namespace

DriverCore::DriverCore(CoreWindow& window, const platform::Clock& clock, Options options)
    : window_(window),
      clock_(clock),
      options_(std::move(options)),
      portOpener_(
          clock, [this](int port, int* error) { return receiver_->InitComm(port, error); },
          [this](CommSession* session) { receiver_->CloseComm(session); }, options_.portRetry),
      connectionLog_(clock),
      linkReports_(clock),
      handOff_(
          *this, options_.wakeWindowThread ? options_.wakeWindowThread : [] {}) {}

DriverCore::~DriverCore() {
  Shutdown();
}

bool DriverCore::Start(StartFailure* failure) {
  if (started_)
    return true;
  started_ = true;
  // Before anything touches the home (the delivery journal, the library and
  // its logs, the receiver port, the listening ports): a second copy in the
  // same home says so, and only that, and leaves the first one alone.
  if (ZoneFileHeldElsewhere(options_.zoneFile)) {
    const std::string home = HomeOf(options_.zoneFile);
    *failure = {{"another copy of tessard is already running in " + home,
                 texts::Filled(texts::kAnotherCopy, home)},
                true};
    return false;
  }
  Stamp(metrics_.startMonotonicMs, clock_.MonotonicMs());
  SetGauge(metrics_.startUnixSeconds, std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  messageCounter = 0;
  duplicateCounter = 0;
  state_.SetReceiverLinkState(0);
  closingPassword_ =
      DrawClosingPassword(options_.passwordSeed != 0 ? options_.passwordSeed : ClockSeed(clock_));
  configuration_ = ReadConfiguration(options_.configurationPath);
  state_.SetFirstNumber(configuration_.firstNumber);
  platform::WriteServiceLine(
      platform::Severity::kInfo,
      StartLine(configuration_, options_.configurationPath, HomeOf(options_.zoneFile)));
  // A value the driver cannot use is told once; its default stands in.
  for (const std::string& line : IgnoredSettings(options_.configurationPath))
    platform::WriteServiceLine(platform::Severity::kError, line);
  // The zone state first: its file stays locked from here on, and a driver
  // that cannot keep it opens no port. Nothing uses the queue, its guard or
  // the counters before the session thread starts.
  conversion_ = std::make_unique<EventConversion>(
      state_, link_, conversionReports_, clock_,
      ConversionSettings{options_.zoneFile, configuration_.pathForSoob, &metrics_, {}});
  try {
    conversion_->Open();
  } catch (const std::exception& e) {
    *failure = {{std::string(e.what()) + " The driver does not start.",
                 texts::Filled(texts::kZoneFileUnusable, AbsolutePath(options_.zoneFile))},
                false};
    return false;
  }
  BindReceiver();
  state_.SetPortText(PortTextOf(configuration_.comPort));
  OpenReceiverPort();
  supervision_ = std::make_unique<Supervision>(
      *receiver_, state_, window_, clock_,
      Supervision::Links{
          [this](int32_t code, const Bytes& payload) { link_.PostPacket(code, payload); },
          [this] {
            if (conversion_->CanAccept())
              return true;
            Count(metrics_.acceptHeld);
            return false;
          },
          [this](const uint8_t* bytes, size_t count) {
            const DeliveryJournal::Ticket ticket =
                conversion_->PutMessage(kSourceReceiverLibrary, bytes, static_cast<int32_t>(count));
            if (!ticket.accepted())
              return;
            Count(metrics_.receiverMessages);
            Stamp(metrics_.lastReceiverMessageMs, clock_.MonotonicMs());
            // Written at once and synced: the library's thread acknowledges the
            // message to the receiver without waiting for the driver.
            conversion_->WaitDurable(ticket.lsn, nullptr);
            platform::KillPoint("receiver-message-stored");
          },
          // A warning on standard error: the driver goes on, and a message box
          // would hold the supervision tick in a nested event loop.
          [](const std::string& text) {
            platform::WriteServiceLine(platform::Severity::kWarning, text);
          }});
  conversion_->SetLastActivity(ToOleDate(supervision_->LastActivityTime()));
  // The station link is down until a tick finds it up: a receiver that never
  // comes up shows the same picture as one that was lost.
  window_.DrawStationIndicator(
      DrawIndicator(state_.ReceiverLinkState() == 1, supervision_->StationFrame()));

  cl::Options sessionOptions = options_.session;
  // Every answer that confirms an event settles it in the journal; spool
  // files are in the journal too, so CMD_SPOOL_ACK needs nothing of its own.
  sessionOptions.onSpoolAck = [] {};
  sessionOptions.onConfirmed = [this](uint64_t sequence) { conversion_->OnConfirmed(sequence); };
  sessionOptions.onAbandoned = [this](uint64_t sequence) { conversion_->OnAbandoned(sequence); };
  sessionOptions.metrics = &metrics_;
  sessionThread_ = std::make_unique<cl>(state_, handOff_, clock_, sessionOptions);
  link_.Attach(sessionThread_.get());
  sessionThread_->Start();
  DrawServerIndicator();
  startTime_ = clock_.LocalNow();
  supervising_ = true;
  StartLocalService();
  StartMetricsEndpoint();
  return true;
}

void DriverCore::ConversionReports::ReportError(const std::string& english) {
  window_.ReportError(ErrorReport{english, texts::kEventsFault});
}

void DriverCore::BindReceiver() {
  if (options_.receiver != nullptr) {
    receiver_ = options_.receiver;
    return;
  }
  library_ = ReceiverLibrary::Load(options_.libraryPath);
  receiver_ = library_.get();
  if (!library_->Loaded()) {
    window_.ReportError(ErrorReport{"The receiver library " + options_.libraryPath +
                                        " could not be loaded: " + library_->LoadError() +
                                        ". The driver runs without a receiver link.",
                                    texts::Filled(texts::kLibraryNotLoaded, options_.libraryPath)});
    return;
  }
  // One text for the operator, however many names are missing: one box.
  for (const std::string& name : library_->MissingNames()) {
    window_.ReportError(
        ErrorReport{"The receiver library " + options_.libraryPath + " has no entry point " + name +
                        "; what needs it is not done.",
                    texts::Filled(texts::kLibraryIncomplete, options_.libraryPath)});
  }
}

void DriverCore::OpenReceiverPort() {
  const std::string portText = state_.PortText();
  const std::optional<int> port = PortNumberOf(portText);
  if (!port) {
    window_.ReportError(ErrorReport{
        "ComPort \"" + configuration_.comPort + "\" in " + options_.configurationPath +
            " names no port number (COM followed by digits); no receiver port is opened.",
        texts::Filled(texts::kComPortInvalid, configuration_.comPort)});
    return;
  }
  OpenPort(*port, configuration_.comPort);
}

void DriverCore::OpenPort(int portNumber, const std::string& portName) {
  int error = 0;
  session_ = receiver_->InitComm(portNumber, &error);
  // Without the library nothing would ever open: it is reported once, at its loading.
  if (library_ != nullptr && !library_->CanOpen()) {
    portInUse_.clear();
    return;
  }
  // Open, or tried again until it opens.
  portInUse_ = portName;
  if (session_ != nullptr)
    return;
  window_.ReportError(ErrorReport{"The receiver port " + portName + " could not be opened (" +
                                      DeviceText(portNumber, options_.zntlogDirectory) + "): " +
                                      OpenErrorText(error) + ". The driver tries again by itself.",
                                  texts::Filled(OpenErrorAdvice(error), portName)});
  portOpener_.Begin(portNumber);
}

void DriverCore::Timer3Timer() {
  if (!supervising_)
    return;
  if (CommSession* opened = portOpener_.Poll())
    session_ = opened;
  supervision_->Timer3Timer(session_, messageCounter, duplicateCounter);
  SetFlag(metrics_.receiverLinkUp, state_.ReceiverLinkState() == 1);
  linkReports_.Receiver("COM" + state_.PortText(), state_.ReceiverLinkState() == 1,
                        session_ != nullptr, portOpener_.Retrying());
  linkReports_.Server(link_.Online());
  conversion_->SetLastActivity(ToOleDate(supervision_->LastActivityTime()));
}

void DriverCore::FetchTimer() {
  if (!supervising_)
    return;
  // A message just taken is decoded and offered to the server at once
  // rather than at the next decoding tick, up to 200 ms later.
  if (supervision_->FetchTimer(session_))
    conversion_->DecodeWaiting();
}

void DriverCore::Timer1Timer() {
  if (conversion_)
    conversion_->Timer1Timer();
}

void DriverCore::RunHandOffs() {
  handOff_.RunPending();
}

void DriverCore::Shutdown() {
  if (shutDown_ || !started_)
    return;
  shutDown_ = true;
  StopLocalService();
  supervising_ = false;
  // An attempt in progress ends first (at most one open's wait); a session it
  // opened and nobody took is closed with it.
  portOpener_.Stop();
  if (session_ != nullptr)
    receiver_->CloseComm(session_);
  if (sessionThread_) {
    // Stop, release a hand-off in flight, then join: the thread ends within
    // the wait it is in and never reaches the window again.
    sessionThread_->Stop();
    handOff_.Close();
    link_.Attach(nullptr);
    sessionThread_.reset();
  }
  // Nothing is accepted or confirmed any more: whatever was taken, and every
  // confirmation, is made durable; what is unconfirmed goes out after the
  // next start.
  if (conversion_)
    conversion_->Stop();
  // Last: a scraper in the middle of a request may hold it up to its request
  // timeout, and everything that matters has stopped by then.
  metricsEndpoint_.reset();
}

void DriverCore::WriteLogLine(const std::string& text) {
  linkReports_.ServerLog(text);
  connectionLog_.Write(text);
  window_.ShowConnectionLog(connectionLog_.Lines());
}

void DriverCore::AdvanceServerIndicator() {
  activityFrame_ = NextIndicatorFrame(activityFrame_);
  DrawServerIndicator();
}

void DriverCore::DrawServerIndicator() {
  window_.DrawServerIndicator(DrawIndicator(link_.Online(), activityFrame_));
}

void DriverCore::StartLocalService() {
  // A TcpAddress or TcpAllow that does not read keeps the service closed: an
  // allow list that cannot be read must not leave it open to everyone.
  if (!configuration_.tcpProblem.empty()) {
    window_.ReportError(ErrorReport{configuration_.tcpProblem +
                                        ". The local TCP service stays closed; the driver runs "
                                        "without it.",
                                    texts::kLocalServiceSettings});
    return;
  }
  if (!configuration_.tcpWarning.empty())
    platform::WriteServiceLine(platform::Severity::kWarning, configuration_.tcpWarning);
  // The clients it may hold follow from the descriptors the process may
  // have, raised first from a shell's soft limit to the hard one.
  const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit();
  const ClientCaps caps = ClientCapsFor(limit.soft);
  if (caps.mostClients < kMostClients)
    platform::WriteServiceLine(
        platform::Severity::kWarning,
        "the process may hold " + std::to_string(limit.soft) + " descriptors (hard limit " +
            std::to_string(limit.hard) + (limit.problem.empty() ? "" : "; " + limit.problem) +
            "): the local TCP service serves at most " + std::to_string(caps.mostClients) +
            " clients at once instead of " + std::to_string(kMostClients));
  LocalService::Settings settings;
  settings.address = configuration_.tcpAddress;
  settings.allow = configuration_.tcpAllow;
  settings.mostClients = caps.mostClients;
  settings.mostClientsPerAddress = caps.mostPerAddress;
  settings.metrics = &metrics_;
  settings.waitDurable = [this](uint64_t ticket, const platform::WakeSignal* stop) {
    return conversion_->WaitDurable(ticket, stop);
  };
  localService_ = std::make_unique<LocalService>(
      clock_,
      [this](const uint8_t* bytes, int32_t count) {
        const DeliveryJournal::Ticket ticket =
            conversion_->PutMessage(kSourceTcpService, bytes, count);
        return LocalServiceState::PutReceipt(ticket.accepted(), ticket.lsn);
      },
      messageCounter, duplicateCounter, settings);
  std::string error;
  if (!localService_->Start(configuration_.tcpPort, &error)) {
    localService_.reset();
    window_.ReportError(ErrorReport{"The local TCP service cannot listen on port " +
                                        std::to_string(configuration_.tcpPort) + " (" + error +
                                        "); the driver runs without it.",
                                    texts::kLocalServiceNoPort});
  }
}

void DriverCore::StartMetricsEndpoint() {
  const MetricsSettings& settings = configuration_.metrics;
  if (!settings.problem.empty()) {
    window_.ReportError(
        ErrorReport{settings.problem + "; the driver runs without metrics.", texts::kMetricsOff});
    return;
  }
  if (!settings.enabled)
    return;
  metricsEndpoint_ = std::make_unique<MetricsEndpoint>(metrics_, clock_);
  MetricsEndpoint::Settings endpoint;
  endpoint.address = settings.address;
  endpoint.port = settings.port;
  std::string error;
  if (!metricsEndpoint_->Start(endpoint, &error)) {
    metricsEndpoint_.reset();
    window_.ReportError(ErrorReport{"The metrics endpoint cannot listen on " + settings.address +
                                        ":" + std::to_string(settings.port) + " (" + error +
                                        "); the driver runs without it.",
                                    texts::kMetricsOff});
  }
}

void DriverCore::StopLocalService() {
  // Every client thread has ended when this returns: none puts into the
  // queue any more.
  localService_.reset();
}

}  // namespace tessar
