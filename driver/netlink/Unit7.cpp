#include "netlink/Unit7.h"

#include <algorithm>

#include "common/ole_date.h"
#include "common/profile_file.h"
#include "platform/files.h"
#include "platform/thread_cpu.h"

namespace tessar {
namespace {

constexpr const char kIniName[] = "tessard.ini";

}  // namespace

cl::cl(DriverState& state, SessionWindow& window, const platform::Clock& clock, Options options)
    : state_(state),
      window_(window),
      clock_(clock),
      options_(std::move(options)),
      metrics_(options_.metrics != nullptr ? *options_.metrics : ownMetrics_) {}

cl::~cl() {
  Stop();
  if (thread_.joinable())
    thread_.join();
}

void cl::Start() {
  if (!thread_.joinable())
    thread_ = std::thread([this] { Execute(); });
}

void cl::Stop() {
  // The flags go first so that the session thread, once woken, neither
  // attempts again nor calls the window.
  connectEnabled_ = false;
  stop_ = true;
  const bool wasOnline = SetOnline(false);
  stopSignal_.Set();
  // Giving up the connection runs the disconnected handler here, on the
  // caller's thread (the window thread at shutdown).
  if (wasOnline) {
    try {
      window_.AdvanceServerIndicator();
    } catch (...) {
    }
  }
}

double cl::ThreadCpuSeconds() const {
  return thread_.joinable()
             ? platform::ThreadCpuSeconds(const_cast<std::thread&>(thread_).native_handle())
             : -1;
}

void cl::Execute() {
  deniedLogged_ = false;
  lastTestTime_ = clock_.TickMs();
  attempted_ = false;
  lastAttemptTime_ = 0;
  errors_ = 0;
  connection_ = std::make_unique<platform::TcpConnection>(&stopSignal_);
  startDirectory_ =
      options_.startDirectory.empty() ? platform::CurrentDirectory() : options_.startDirectory;
  if (startDirectory_.back() != platform::kPathSeparator)
    startDirectory_ += platform::kPathSeparator;
  accepted_ = false;
  // The stop and connect-enabled flags keep what a Stop() before the start
  // set; clearing them here would undo it.
  ReadServerAddress();
  packetSize_ = ProfileFile::Load(startDirectory_ + kIniName)
                    .ReadInteger(kServerSection, "PacketSize", kDefaultPacketSize);
  SetOnline(false);
  while (!stop_) {
    Step();
    stopSignal_.Wait(options_.timings.pauseMs);
  }
  connection_.reset();
}

void cl::ReadServerAddress() {
  const ProfileFile profile = ProfileFile::Load(startDirectory_ + kIniName);
  host_ = profile.ReadString(kServerSection, "Address", kDefaultServerAddress);
  port_ = profile.ReadInteger(kServerSection, "Port", kDefaultServerPort);
}

void cl::Step() {
  if (online_) {
    OnlineStep();
  } else if (connectEnabled_) {
    const uint32_t now = clock_.TickMs();
    if (!attempted_ ||
        platform::TickElapsed(now, lastAttemptTime_) > options_.timings.reconnectDelayMs)
      ConnectionAttempt();
  } else if (!deniedLogged_) {
    deniedLogged_ = true;
    Log(kLogDenied);
  }
}

void cl::OnlineStep() {
  if (errors_ > options_.timings.errorLimit) {
    errors_ = 0;
    Log(kLogNetworkErrors);
    GoOffline(SessionDropCause::kErrors);
  }
  bool tookPacket = false;
  bool testDue = false;
  stru_arb packet;
  // The hello group first. Then, unless as many packets wait for answers as
  // the session keeps (nothing more is sent until answers come, or the
  // connection is given up), the ring's head.
  const bool fromHello = !hello_.empty();
  bool haveHead = fromHello;
  if (fromHello) {
    packet = hello_.front();
  } else if (unanswered_.size() < kMostUnanswered) {
    std::lock_guard lock(ringMutex_);
    haveHead = ring_.Peek(packet);
  }
  if (haveHead) {
    tookPacket = true;
    try {
      if (SendPacket(packet)) {
        if (fromHello) {
          hello_.pop_front();
        } else {
          std::lock_guard lock(ringMutex_);
          // A packet sent again after a reconnection is older than the
          // newest one written: the mark never moves back.
          lastWritten_ = std::max(lastWritten_.value_or(0), PacketSequence(packet));
          ring_.Drop();
          SetGauge(metrics_.sendRingPackets, static_cast<int64_t>(ring_.Count()));
        }
        RememberWritten(packet);
      }
    } catch (const std::exception&) {
      ++errors_;
    }
  } else if (accepted_ && unanswered_.size() < kMostUnanswered) {
    const uint32_t now = clock_.TickMs();
    if (platform::TickElapsed(now, lastTestTime_) > options_.timings.testIntervalMs) {
      testDue = true;
      lastTestTime_ = now;
    }
  }
  bool answered = false;
  // A late answer that has arrived is read also in a step that sends
  // nothing, so that it confirms its packet without waiting for traffic.
  const bool lateAnswer = !unanswered_.empty() && connection_->HasDataWaiting();
  if (tookPacket || testDue || helloPending_ || lateAnswer) {
    if (testDue) {
      try {
        // The test goes outside the ring, with sequence number 0.
        if (SendPacket(BuildPacket(CMD_TEST, 0, {}), false))
          RememberWritten({});
      } catch (const std::exception&) {
        Log(kLogTestFailed);
      }
    }
    helloPending_ = false;
    try {
      ReplyLimits limits;
      limits.readTimeoutMs = options_.timings.readTimeoutMs;
      limits.bodyBaseMs = options_.timings.answerBodyBaseMs;
      limits.bodyMsPerKiB = options_.timings.answerBodyMsPerKiB;
      if (ReceiveReply(*connection_, limits, reply_) == ReplyOutcome::kBroken)
        CloseConnection(SessionDropCause::kReadFailure);
      answered = !reply_.empty();
    } catch (const std::exception&) {
      reply_.clear();
    }
    if (answered)
      SettleOldest(IsValidPacket(reply_));
  }
  // An empty reply buffer is a missing answer, also in the steps after it
  // that read nothing, until an answer arrives.
  if (reply_.empty())
    ++errors_;
  if (answered && IsValidPacket(reply_))
    HandleAnswer();
}

void cl::HandleAnswer() {
  Count(metrics_.serverAnswers);
  Stamp(metrics_.lastServerAnswerMs, clock_.MonotonicMs());
  AdvanceIndicator();
  switch (PacketCode(reply_)) {
    case CMD_ACCEPTED:
      accepted_ = true;
      break;
    case CMD_SPOOL_ACK:
      ConfirmSpoolFile();
      break;
    case CMD_QUERY:
      PostPacket(CMD_QUERY_REPLY, {});
      break;
    case CMD_DENIED:
      GoOffline(SessionDropCause::kServerCommand);
      connectEnabled_ = false;
      AdvanceIndicator();
      CloseConnection(SessionDropCause::kServerCommand);
      break;
    case CMD_DROP:
      GoOffline(SessionDropCause::kServerCommand);
      AdvanceIndicator();
      CloseConnection(SessionDropCause::kServerCommand);
      break;
    case CMD_SERVER_DISCONNECT:
      // The connection stays open; the next attempt, a full delay later, discards it.
      errors_ = 0;
      lastAttemptTime_ = clock_.TickMs();
      attempted_ = true;
      GoOffline(SessionDropCause::kServerCommand);
      AdvanceIndicator();
      Log(kLogServerDisconnect);
      break;
    default:
      break;
  }
}

void cl::ConfirmSpoolFile() {
  if (options_.onSpoolAck) {
    options_.onSpoolAck();
    return;
  }
  const std::string path = state_.LastSpoolPath();
  if (platform::FileExists(path) && platform::RemoveFile(path))
    state_.SetSpoolResendTime(NowOle() - kOneDay);
}

void cl::ConnectionAttempt() {
  // The attempt's time is taken first: whoever sees its log line knows the
  // next attempt is due a full delay after that time.
  lastAttemptTime_ = clock_.TickMs();
  attempted_ = true;
  AdvanceIndicator();
  Log(kLogConnecting);
  // The old connection goes without the disconnected handler; what it left
  // unanswered goes first on the new one.
  connection_ = std::make_unique<platform::TcpConnection>(&stopSignal_);
  hello_.clear();
  RequeueUnanswered();
  accepted_ = false;
  ReadServerAddress();
  if (port_ < 1 || port_ > 65535 || stop_)
    return;
  if (!connection_->Connect(host_, static_cast<uint16_t>(port_), options_.timings.connectTimeoutMs,
                            nullptr))
    return;
  ConnectedHandler();
  state_.SetSpoolResendTime(NowOle() - kOneDay);
  Log(kLogConnected);
  if (stop_)
    return;
  SetOnline(true);
  AdvanceIndicator();
}

void cl::ConnectedHandler() {
  // Numbered when written, like everything else.
  hello_ = {BuildPacket(CMD_HELLO, 0, HelloPayload()),
            BuildPacket(CMD_PORT_STATE, 0,
                        PortStatePayload(state_.PortText(), state_.ReceiverLinkState())),
            BuildPacket(CMD_FIRST_NUMBER, 0, FirstNumberPayload(state_.FirstNumber())),
            BuildPacket(CMD_VERSION, 0, VersionPayload(kDriverFileVersion))};
  helloPending_ = true;
}

void cl::CloseConnection(SessionDropCause cause) {
  if (!connection_ || !connection_->IsOpen())
    return;
  connection_->Close();
  // The disconnected handler.
  GoOffline(cause);
  AdvanceIndicator();
}

void cl::RememberWritten(const stru_arb& packet) {
  unanswered_.push_back(packet);
}

// The server answers every packet with one packet, in order, so an answer
// settles the oldest packet waiting, also when it arrives late (after the
// read that waited for it gave up): answers are never matched to packets by
// anything but their order.
void cl::SettleOldest(bool valid) {
  if (unanswered_.empty())
    return;
  stru_arb packet = std::move(unanswered_.front());
  unanswered_.pop_front();
  if (packet.empty() || !IsDataCode(PacketCode(packet)))
    return;
  const int32_t code = valid ? PacketCode(reply_) : 0;
  const bool confirmed =
      valid && code != CMD_DENIED && code != CMD_DROP && code != CMD_SERVER_DISCONNECT;
  if (!confirmed) {
    unconfirmed_.push_back(std::move(packet));
    return;
  }
  if (options_.onConfirmed)
    options_.onConfirmed(PacketSequence(packet));
}

// A packet written to a connection that broke before the server answered it
// may never have been read there (a server that went down with it in its
// receive buffer): data packets are put back before the head, in their order,
// to be sent again, so an event is never lost that way; at worst the server
// gets it twice. Session packets (hello, tests) belong to their connection and
// are not repeated.
void cl::RequeueUnanswered() {
  // The ones answered without a confirmation are older than every one still
  // unanswered: they go first.
  std::vector<stru_arb> again(unconfirmed_.begin(), unconfirmed_.end());
  for (stru_arb& packet : unanswered_) {
    if (!packet.empty() && IsDataCode(PacketCode(packet)))
      again.push_back(std::move(packet));
  }
  unanswered_.clear();
  unconfirmed_.clear();
  std::vector<uint64_t> abandoned;
  {
    std::lock_guard lock(ringMutex_);
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
      if (!ring_.PutFront(*it))
        abandoned.push_back(PacketSequence(*it));
    }
    SetGauge(metrics_.sendRingPackets, static_cast<int64_t>(ring_.Count()));
  }
  // Outside the ring's lock: the poster takes its own lock and posts again.
  if (options_.onAbandoned) {
    for (auto it = abandoned.rbegin(); it != abandoned.rend(); ++it)
      options_.onAbandoned(*it);
  }
}

bool cl::SetOnline(bool online) {
  const bool wasOnline = online_.exchange(online);
  SetFlag(metrics_.serverOnline, online);
  return wasOnline;
}

void cl::GoOffline(SessionDropCause cause) {
  if (SetOnline(false))
    CountDrop(metrics_, cause);
}

bool cl::SendPacket(const stru_arb& packet, bool numbered) {
  // A number is used up by the attempt: a write that broke off may have
  // delivered part of the packet, and the number is not given twice.
  const Bytes frame = BuildFrame(numbered ? WithSequence(packet, wireSequence_++) : packet);
  const platform::IoResult written =
      connection_->WriteAll(frame.data(), frame.size(), options_.timings.writeTimeoutMs);
  if (written == platform::IoResult::kOk) {
    Count(metrics_.packetsSent);
    return true;
  }
  CloseConnection(SessionDropCause::kWriteFailure);
  ++errors_;
  return false;
}

PostResult cl::PostPacket(int32_t code, const stru_arb& payload) {
  std::lock_guard lock(ringMutex_);
  PostResult result;
  result.sequence = sequence_++;
  result.queued =
      ring_.Count() < kProducerSlots && ring_.Put(BuildPacket(code, result.sequence, payload));
  SetGauge(metrics_.sendRingPackets, static_cast<int64_t>(ring_.Count()));
  return result;
}

bool cl::PacketWritten(uint64_t sequence) const {
  std::lock_guard lock(ringMutex_);
  return lastWritten_ && *lastWritten_ >= sequence;
}

size_t cl::QueuedPackets() const {
  std::lock_guard lock(ringMutex_);
  return ring_.Count();
}

void cl::Log(const std::string& text) {
  // After a stop the window may be going away: nothing reaches it any more.
  if (stop_)
    return;
  logText_ = text;
  try {
    window_.WriteLogLine(logText_);
  } catch (...) {
  }
}

void cl::AdvanceIndicator() {
  if (stop_)
    return;
  try {
    window_.AdvanceServerIndicator();
  } catch (...) {
  }
}

double cl::NowOle() const {
  return ToOleDate(clock_.LocalNow());
}

}  // namespace tessar
