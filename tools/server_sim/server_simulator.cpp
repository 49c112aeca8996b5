/*
 * Runs one serving thread that polls the listener, the current driver connection and a stop
 * signal. It splits received bytes into frames, checks each frame and packet, records the packet,
 * and writes one answer per packet. Other threads change behavior and read results only through
 * members guarded by mutex_, and changed_ wakes waiters when packets, violations, answers or the
 * connection state change. Start must come before the rest; Stop sets the stop signal, joins the
 * thread and closes the listener, and the destructor calls it. Slow answers are buffered and
 * written in slices by Trickle on each poll round, and later answers queue behind them.
 */
#include "server_simulator.h"

#include <errno.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/ole_date.h"

namespace tessar::tools {
namespace {

// How often the serving thread looks at requests made from other threads.
constexpr int kServePollMs = 20;
// Sizes for the big and slow malformed answers. At 20000 bytes a second, the 1000000-byte slow
// packet takes about 50 seconds to drain.
constexpr size_t kBigPacketSize = 120000;
constexpr size_t kSlowPacketSize = 1000000;
constexpr size_t kSlowBytesPerSecond = 20000;

// Reads the 8 bytes with GetUint64 and copies the bits into a double, so the byte order is
// whatever GetUint64 uses.
double GetDouble(const uint8_t* at) {
  const uint64_t bits = GetUint64(at);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Writes only a frame header, with the length and its copy equal, so the copy check passes and the
// receiver must judge the length itself; no packet bytes follow.
Bytes FrameHeaderOnly(uint8_t marker, int32_t length) {
  Bytes header(kFrameHeaderSize, 0);
  header[0] = marker;
  PutInt32(&header[kFrameLengthOffset], length);
  PutInt32(&header[kFrameLengthCopyOffset], length);
  return header;
}

// Shows at most 32 bytes, then " ..."; each snprintf writes a space, two hex digits and the
// terminator into the 4-byte buffer.
std::string Hex(const Bytes& bytes) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < bytes.size() && i < 32; ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
    text += byte;
  }
  if (bytes.size() > 32)
    text += " ...";
  return text;
}

// Decodes a 27-byte payload, whose size the caller checks first. The code length comes from p[3],
// capped at 4 so the read stays within offsets 4-7. The zone is read little-endian from bytes
// 16-17, and the time is a double at offset 19, ending exactly at byte 27.
std::string DescribeEvent(const Bytes& p) {
  const size_t codeLength = p[3] > 4 ? 4 : p[3];
  const std::string code(reinterpret_cast<const char*>(&p[4]), codeLength);
  char text[256];
  std::snprintf(text, sizeof text,
                "tag %u route %u subaddress %u code \"%s\" object %d device %d zone %u "
                "reserved %u time %s",
                p[0], p[1], p[2], code.c_str(), GetInt32(&p[8]), GetInt32(&p[12]),
                static_cast<unsigned>(p[16] | p[17] << 8), p[18],
                FormatOleDate(GetDouble(&p[19])).c_str());
  return text;
}

// Decodes a 23-byte payload: the object at offset 0, the date at 4, then bytes 12-15 and 16-19 as
// two readings of hours, minutes, whole level and hundredths, and bytes 20-22 printed raw.
std::string DescribeMeasurement(const Bytes& p) {
  char text[256];
  std::snprintf(text, sizeof text,
                "object %d time %s reading1 %uh%02umin level %u.%02u reading2 %uh%02umin "
                "level %u.%02u reserved %02X %02X %02X",
                GetInt32(&p[0]), FormatOleDate(GetDouble(&p[4])).c_str(), p[12], p[13], p[14],
                p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22]);
  return text;
}

}  // namespace

// HandlePacket uses this table to flag wrong sizes, and DescribePacket uses it to decide whether
// decoding at fixed offsets is in bounds.
int ExpectedPayloadSize(int32_t code) {
  switch (code) {
    case CMD_TEST:
    case CMD_QUERY_REPLY:
      return 0;
    case CMD_HELLO:
      return 2;
    case CMD_PORT_STATE:
    case CMD_VERSION:
      return 8;
    case CMD_FIRST_NUMBER:
      return 1;
    case CMD_EVENT:
      return 27;
    case CMD_MEASUREMENT:
      return 23;
    default:
      return -1;
  }
}

std::string DescribePacket(const ServerPacket& packet) {
  const Bytes& p = packet.payload;
  std::string details;
  // Fixed-offset decoding runs only when the size matches; any other non-empty payload is shown as
  // hex.
  const bool sized = static_cast<int>(p.size()) == ExpectedPayloadSize(packet.code);
  char text[96];
  if (sized && packet.code == CMD_HELLO) {
    // Two bytes little-endian, so payload bytes 01 02 give 513.
    details = std::to_string(p[0] | p[1] << 8);
  } else if (sized && packet.code == CMD_PORT_STATE) {
    // The name length comes from p[0], capped at kPortNameMax so the read stays inside the 8-byte
    // payload; the link value is the last byte.
    const size_t length = p[0] > kPortNameMax ? kPortNameMax : p[0];
    details = "port " + std::string(reinterpret_cast<const char*>(&p[1]), length) +
              " receiver link " + std::to_string(p[7]);
  } else if (sized && packet.code == CMD_FIRST_NUMBER) {
    details = "FirstNumber " + std::to_string(p[0]);
  } else if (sized && packet.code == CMD_VERSION) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", p[0] | p[1] << 8, p[2] | p[3] << 8,
                  p[4] | p[5] << 8, p[6] | p[7] << 8);
    details = text;
  } else if (sized && packet.code == CMD_EVENT) {
    details = DescribeEvent(p);
  } else if (sized && packet.code == CMD_MEASUREMENT) {
    details = DescribeMeasurement(p);
  } else if (!p.empty()) {
    details = std::to_string(p.size()) + " bytes: " + Hex(p);
  }
  // text is reused for the prefix, which starts with "[", the mark main's quiet filter keeps.
  std::snprintf(text, sizeof text, "[%d] seq %llu ", packet.connection,
                static_cast<unsigned long long>(packet.sequence));
  return text + CommandName(packet.code) + (details.empty() ? "" : " " + details);
}

ServerSimulator::ServerSimulator() = default;

ServerSimulator::~ServerSimulator() {
  Stop();
}

// Calling Stop first ends any thread left by an earlier Start. A new WakeSignal replaces the one
// that Stop set.
bool ServerSimulator::Start(uint16_t port, std::string* error) {
  Stop();
  if (!listener_.Listen("127.0.0.1", port, error))
    return false;
  port_ = listener_.Port();
  stopSignal_ = std::make_unique<platform::WakeSignal>();
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Returns at once if the simulator was never started or is already stopped. Serve drops the client
// itself before returning, so only the listener is closed here.
void ServerSimulator::Stop() {
  if (!thread_.joinable())
    return;
  stopSignal_->Set();
  thread_.join();
  listener_.Close();
}

// Each round waits at most kServePollMs, so close requests from other threads take effect within
// about 20 ms even with no traffic, and Trickle keeps its rate.
void ServerSimulator::Serve() {
  for (;;) {
    pollfd fds[3] = {{listener_.Descriptor(), POLLIN, 0},
                     {client_ ? client_->Descriptor() : -1, POLLIN, 0},
                     {stopSignal_->Descriptor(), POLLIN, 0}};
    // A poll error other than EINTR ends the thread, as the stop signal does.
    if (poll(fds, 3, kServePollMs) < 0 && errno != EINTR)
      break;
    if (fds[2].revents != 0)
      break;
    // Both flags are read and cleared in one locked step, so each request is acted on exactly
    // once.
    bool close, reset;
    {
      std::lock_guard lock(mutex_);
      close = closeRequested_;
      reset = resetRequested_;
      closeRequested_ = resetRequested_ = false;
    }
    if (close)
      DropClient(reset);
    // Close is handled before reading, and client_ is rechecked so a connection dropped this round
    // is not read from.
    if (client_ && fds[1].revents != 0)
      ReadClient();
    Trickle();
    if (fds[0].revents != 0)
      Accept();
  }
  DropClient(false);
}

void ServerSimulator::Accept() {
  const int fd = listener_.AcceptWaiting();
  if (fd < 0)
    return;
  // The driver gives up its old connection before it makes a new one.
  DropClient(false);
  client_ = std::make_unique<platform::TcpConnection>(fd, stopSignal_.get());
  input_.clear();
  // The count and the close-at-once choice are taken together: a test that
  // sees the count and then clears the choice knows which connection it hit.
  int number;
  bool closeAtOnce;
  {
    std::lock_guard lock(mutex_);
    // Connections are numbered from 1; HandlePacket tags each packet with the current value.
    number = ++connections_;
    clientConnected_ = true;
    closeAtOnce = closeOnAccept_;
  }
  changed_.notify_all();
  Note("connection " + std::to_string(number) + " accepted");
  // The connection is counted and announced before it is dropped, so a waiting test sees both
  // events.
  if (closeAtOnce)
    DropClient(false);
}

// Does nothing without a client, so every error path can call it. Buffered input and any pending
// slow answer go with the connection, because they belong to its byte stream.
void ServerSimulator::DropClient(bool reset) {
  if (!client_)
    return;
  if (reset)
    client_->Reset();
  client_.reset();
  input_.clear();
  slowOutput_.clear();
  {
    std::lock_guard lock(mutex_);
    clientConnected_ = false;
  }
  changed_.notify_all();
  Note(reset ? "connection reset" : "connection closed");
}

// Reads what is available without waiting (timeout 0), then takes as many whole frames as input_
// holds; a partial frame stays for the next read.
void ServerSimulator::ReadClient() {
  uint8_t buffer[65536];
  size_t received = 0;
  const platform::IoResult read = client_->ReadSome(buffer, sizeof buffer, 0, received);
  if (read == platform::IoResult::kClosed || read == platform::IoResult::kError) {
    DropClient(false);
    return;
  }
  input_.insert(input_.end(), buffer, buffer + received);
  // client_ is rechecked because an answer or a violation can drop the connection mid-loop;
  // dropping also empties input_.
  while (client_ && input_.size() >= kFrameHeaderSize) {
    const int32_t length = GetInt32(&input_[kFrameLengthOffset]);
    const int32_t copy = GetInt32(&input_[kFrameLengthCopyOffset]);
    char what[128];
    if (input_[0] != kFrameMarker) {
      std::snprintf(what, sizeof what, "frame marker 0x%02X, not 0xFF", input_[0]);
    } else if (length != copy) {
      std::snprintf(what, sizeof what, "frame length %d but its copy %d", length, copy);
    } else if (length < static_cast<int32_t>(kPacketHeaderSize) || length > kMaxFrameLength) {
      std::snprintf(what, sizeof what, "frame length %d out of range", length);
    } else {
      const size_t wireSize = kFrameHeaderSize + static_cast<size_t>(length);
      // The header stays in input_ and is parsed again once more bytes arrive.
      if (input_.size() < wireSize)
        return;
      const Bytes packet(input_.begin() + kFrameHeaderSize, input_.begin() + wireSize);
      input_.erase(input_.begin(), input_.begin() + wireSize);
      HandlePacket(packet, wireSize);
      continue;
    }
    // The stream is out of step: nothing after this can be trusted.
    Violation(what);
    DropClient(false);
  }
}

// Faults inside the packet are recorded as violations, but the packet is still stored and
// answered, unlike frame faults, which drop the connection. ReadClient's length check keeps the
// header reads in bounds.
void ServerSimulator::HandlePacket(const Bytes& bytes, size_t wireSize) {
  ServerPacket packet;
  packet.code = PacketCode(bytes);
  packet.sequence = PacketSequence(bytes);
  packet.payload.assign(bytes.begin() + kPacketHeaderSize, bytes.end());
  packet.wireSize = wireSize;
  char what[128];
  if (bytes[0] != kPacketStart || bytes[kPacketEndOffset] != kPacketEnd) {
    std::snprintf(what, sizeof what, "packet markers 0x%02X/0x%02X, not 0xFF/0xFE", bytes[0],
                  bytes[kPacketEndOffset]);
    Violation(what);
  }
  const int32_t declared = GetInt32(&bytes[kPacketLengthOffset]);
  if (declared != static_cast<int32_t>(packet.payload.size())) {
    std::snprintf(what, sizeof what, "payload length field %d but %zu bytes follow", declared,
                  packet.payload.size());
    Violation(what);
  }
  const int expected = ExpectedPayloadSize(packet.code);
  if (expected >= 0 && expected != static_cast<int>(packet.payload.size())) {
    std::snprintf(what, sizeof what, "%s with %zu payload bytes, not %d",
                  CommandName(packet.code).c_str(), packet.payload.size(), expected);
    Violation(what);
  }
  {
    std::lock_guard lock(mutex_);
    // Accepts happen only on this thread, so the newest connection number is the current client's.
    packet.connection = connections_;
    packets_.push_back(packet);
  }
  changed_.notify_all();
  Note(DescribePacket(packet));
  Answer(packet);
}

// Choices in order: silent suppresses everything and leaves queued replies in place; then the
// queue; then the default for the code. Example: with deny and accept both on, CMD_VERSION gets
// CMD_DENIED.
void ServerSimulator::Answer(const ServerPacket& packet) {
  Reply reply;
  uint8_t marker;
  {
    std::lock_guard lock(mutex_);
    if (silent_)
      return;
    marker = f0_ ? kFrameMarkerAlternate : kFrameMarker;
    if (!replies_.empty()) {
      reply = replies_.front();
      replies_.pop_front();
    } else if (packet.code == CMD_VERSION) {
      reply.code = deny_ ? CMD_DENIED : accept_ ? CMD_ACCEPTED : CMD_TEST;
    } else if (packet.code == CMD_EVENT || packet.code == CMD_MEASUREMENT) {
      reply.code = CMD_SPOOL_ACK;
    } else {
      reply.code = CMD_TEST;
    }
  }
  if (!reply.malformed) {
    // Normal answers carry sequence 0 and no payload.
    SendBytes(BuildFrame(BuildPacket(reply.code, 0, {}), marker));
    Note("answered " + CommandName(reply.code));
    return;
  }
  switch (reply.kind) {
    case Malformed::kWrongMarker:
      // This marker ignores f0 framing, and the length is a plausible packet-header size, so only
      // the marker is wrong.
      SendBytes(FrameHeaderOnly(0x00, kPacketHeaderSize));
      break;
    case Malformed::kZeroLength:
      SendBytes(FrameHeaderOnly(marker, 0));
      break;
    case Malformed::kNegativeLength:
      SendBytes(FrameHeaderOnly(marker, -5));
      break;
    case Malformed::kHugeLength:
      SendBytes(FrameHeaderOnly(marker, INT32_MAX));
      break;
    case Malformed::kHalfFrame: {
      Bytes frame = BuildFrame(BuildPacket(CMD_TEST, 0, {}), marker);
      // Cut to the frame header plus half the packet header before the connection closes.
      frame.resize(kFrameHeaderSize + kPacketHeaderSize / 2);
      SendBytes(frame);
      DropClient(false);
      break;
    }
    case Malformed::kGarbage:
      SendBytes({0x13, 0x37, 0x00, 0x42, 0x99, 0x01, 0x02});
      break;
    case Malformed::kBigBody:
      SendBytes(BuildFrame(
          BuildPacket(CMD_TEST, 0, Bytes(kBigPacketSize - kPacketHeaderSize, 0xAB)), marker));
      break;
    case Malformed::kSlowBody: {
      const Bytes frame = BuildFrame(
          BuildPacket(CMD_TEST, 0, Bytes(kSlowPacketSize - kPacketHeaderSize, 0xCD)), marker);
      // The clock restarts only when nothing slow is pending; a second slow answer joins the same
      // buffer at the same rate.
      if (slowOutput_.empty()) {
        slowSent_ = 0;
        slowSince_ = std::chrono::steady_clock::now();
      }
      slowOutput_.insert(slowOutput_.end(), frame.begin(), frame.end());
      Trickle();
      break;
    }
  }
  Note("answered with a malformed frame");
}

// The amount due is elapsed milliseconds times 20000 / 1000, capped at the buffer size. For
// example, after 250 ms 5000 bytes are due, and only the part past slowSent_ is written. The
// buffer is cleared once all of it has gone.
void ServerSimulator::Trickle() {
  if (slowOutput_.empty() || !client_)
    return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - slowSince_);
  const size_t due = std::min(slowOutput_.size(),
                              static_cast<size_t>(elapsed.count()) * kSlowBytesPerSecond / 1000);
  if (due <= slowSent_)
    return;
  // A write that fails or times out after 2000 ms drops the client, and dropping also clears the
  // slow buffer.
  if (client_->WriteAll(&slowOutput_[slowSent_], due - slowSent_, 2000) !=
      platform::IoResult::kOk) {
    DropClient(false);
    return;
  }
  slowSent_ = due;
  if (slowSent_ == slowOutput_.size())
    slowOutput_.clear();
}

void ServerSimulator::SendBytes(const Bytes& bytes) {
  // Behind a slow answer everything waits its turn.
  if (!slowOutput_.empty()) {
    slowOutput_.insert(slowOutput_.end(), bytes.begin(), bytes.end());
  } else if (client_ &&
             client_->WriteAll(bytes.data(), bytes.size(), 2000) != platform::IoResult::kOk) {
    DropClient(false);
  }
  {
    std::lock_guard lock(mutex_);
    // An answer is counted when it is queued behind a slow answer, not when it is written.
    ++answers_;
  }
  changed_.notify_all();
}

// The observer is copied under the lock and called outside it, so it can call the getters, which
// lock the non-recursive mutex_.
void ServerSimulator::Note(const std::string& line) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer)
    observer(line);
}

void ServerSimulator::Violation(const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    violations_.push_back(what);
  }
  changed_.notify_all();
  Note("VIOLATION: " + what);
}

// Takes a pointer to one of the bool members, so each setter in the header is one line under the
// same lock.
void ServerSimulator::SetSwitch(bool ServerSimulator::*which, bool on) {
  std::lock_guard lock(mutex_);
  this->*which = on;
}

void ServerSimulator::QueueReply(const Reply& reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(reply);
}

void ServerSimulator::CloseClient(bool reset) {
  std::lock_guard lock(mutex_);
  closeRequested_ = true;
  resetRequested_ = reset;
}

// Returns a copy by value, so callers read it without holding the lock.
std::vector<ServerPacket> ServerSimulator::Packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::vector<int32_t> ServerSimulator::Codes() const {
  std::lock_guard lock(mutex_);
  std::vector<int32_t> codes;
  for (const ServerPacket& packet : packets_)
    codes.push_back(packet.code);
  return codes;
}

std::vector<std::string> ServerSimulator::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

int ServerSimulator::AnswersSent() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

int ServerSimulator::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool ServerSimulator::ClientConnected() const {
  std::lock_guard lock(mutex_);
  return clientConnected_;
}

// The condition runs with the lock released because it calls getters that lock mutex_. After the
// deadline it gets one last check; with timeoutMs 0, it is checked twice.
bool ServerSimulator::WaitUntil(const std::function<bool(const ServerSimulator&)>& condition,
                                uint32_t timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (condition(*this))
      return true;
    lock.lock();
    // The condition reads through the public getters, which take the lock;
    // a short wait bounds a change made between the check and the wait.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return condition(*this);
    }
  }
}

// Counts packets across all connections, since nothing here clears packets_.
bool ServerSimulator::WaitForPackets(size_t count, uint32_t timeoutMs) const {
  return WaitUntil([count](const ServerSimulator& sim) { return sim.Packets().size() >= count; },
                   timeoutMs);
}

// The observer can be replaced while the simulator serves; Note uses the new one from its next
// call.
void ServerSimulator::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace tessar::tools
