/*
 * Simulates a receiver on a serial line. Receive feeds incoming bytes to a frame parser. Each good
 * frame goes to HandleFrameLocked, which records the request, applies any armed faults and asks
 * ExecuteLocked for a status and payload. AnswerFrame then turns that status and payload into the
 * answer frame. One mutex guards all state: the clock offset, slot tables, masks, stored messages,
 * fault switches and recorded requests. The receiver clock is the time source plus an offset in
 * seconds, converted through a plain day count by ToSeconds and FromSeconds.
 */
#include "receiver_simulator.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/clock.h"

namespace tessar::tools {
namespace {

// Status byte sent in place of the executed reply while the kStatusRetry fault applies.
constexpr uint8_t kStatusRetry = 0x15;
constexpr int64_t kSecondsPerDay = 86400;

// The clock is kept as seconds on a plain day count (no time zone, no DST):
// the broken-down time of the source is read as if it were UTC, the offset is
// added, and the result is broken down the same way.
bool ValidTime(const SYSTEMTIME& t) {
  // year_month_day::ok rejects dates such as February 30 or month 13; the time fields are checked
  // by hand, so a second of 60 is refused.
  const std::chrono::year_month_day date{std::chrono::year{t.wYear}, std::chrono::month{t.wMonth},
                                         std::chrono::day{t.wDay}};
  return date.ok() && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60;
}

// sys_days counts days from 1970-01-01, so 1970-01-02 01:00:05 gives 1 * 86400 + 3600 + 5 = 90005.
int64_t ToSeconds(const SYSTEMTIME& t) {
  const std::chrono::sys_days date =
      std::chrono::year{t.wYear} / std::chrono::month{t.wMonth} / std::chrono::day{t.wDay};
  return static_cast<int64_t>(date.time_since_epoch().count()) * kSecondsPerDay + t.wHour * 3600 +
         t.wMinute * 60 + t.wSecond;
}

SYSTEMTIME FromSeconds(int64_t seconds) {
  // Integer division truncates toward zero, so a negative count is floored by hand: -1 gives days
  // 0 and rest -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::chrono::sys_days date{std::chrono::days{days}};
  const std::chrono::year_month_day ymd{date};
  SYSTEMTIME t{};
  t.wYear = static_cast<uint16_t>(static_cast<int>(ymd.year()));
  t.wMonth = static_cast<uint16_t>(static_cast<unsigned>(ymd.month()));
  t.wDay = static_cast<uint16_t>(static_cast<unsigned>(ymd.day()));
  // c_encoding counts 0 for Sunday up to 6 for Saturday.
  t.wDayOfWeek = static_cast<uint16_t>(std::chrono::weekday{date}.c_encoding());
  t.wHour = static_cast<uint16_t>(rest / 3600);
  t.wMinute = static_cast<uint16_t>(rest / 60 % 60);
  t.wSecond = static_cast<uint16_t>(rest % 60);
  return t;
}

// Message and clock bytes: second, minute, hour, day, month, year low, year high.
void AppendTime(const SYSTEMTIME& t, ReceiverSimulator::Bytes& out) {
  // Seven bytes with the year little-endian, so 2024 (0x07E8) goes out as E8 07.
  out.push_back(static_cast<uint8_t>(t.wSecond));
  out.push_back(static_cast<uint8_t>(t.wMinute));
  out.push_back(static_cast<uint8_t>(t.wHour));
  out.push_back(static_cast<uint8_t>(t.wDay));
  out.push_back(static_cast<uint8_t>(t.wMonth));
  out.push_back(static_cast<uint8_t>(t.wYear & 0xFF));
  out.push_back(static_cast<uint8_t>(t.wYear >> 8));
}

void AppendCount(size_t count, ReceiverSimulator::Bytes& out) {
  // Counts above 65535 are clamped, then sent low byte first: 300 gives 2C 01.
  const uint16_t value = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

std::string Hex(const uint8_t* data, size_t length) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < length; ++i) {
    // Each byte becomes three characters plus the terminator, which fits the four-byte buffer; the
    // leading space separates bytes from the code in trace lines.
    std::snprintf(byte, sizeof byte, " %02X", data[i]);
    text += byte;
  }
  return text;
}

void AppendStuffed(uint8_t byte, ReceiverSimulator::Bytes& out) {
  // Only the end marker is escaped, by the escape byte placed before it.
  if (byte == zntlink::kFrameEnd)
    out.push_back(zntlink::kFrameEscape);
  out.push_back(byte);
}

// The answer frame; with `corruptCrc` the CRC goes out with its lowest bit
// flipped (and stuffed as a CRC would be, so only the check fails).
ReceiverSimulator::Bytes AnswerFrame(const char code[2], const ReceiverSimulator::Bytes& body,
                                     bool corruptCrc) {
  // Upper bound for a stuffed frame. The size BuildFrame reports then trims the buffer, and an
  // empty result is returned unchanged.
  ReceiverSimulator::Bytes frame(2 * (body.size() + 5) + 2);
  frame.resize(zntlink::BuildFrame(code, body.data(), body.size(), frame.data(), frame.size()));
  if (!corruptCrc || frame.empty())
    return frame;
  ReceiverSimulator::Bytes raw{zntlink::kFrameStart, static_cast<uint8_t>(code[0]),
                               static_cast<uint8_t>(code[1])};
  raw.insert(raw.end(), body.begin(), body.end());
  // Counts how many leading bytes of the built frame to keep: the start marker, code and body,
  // plus one escape for each end-marker byte among them.
  size_t stuffedLength = raw.size();
  for (uint8_t byte : raw)
    stuffedLength += byte == zntlink::kFrameEnd ? 1 : 0;
  // Flipping bit 0 turns, for example, a CRC of 0x1234 into 0x1235; the two CRC bytes are stuffed
  // and the trailer appended as usual.
  const uint16_t crc = zntlink::Crc16Arc(raw.data(), raw.size()) ^ 0x0001;
  frame.resize(stuffedLength);
  AppendStuffed(static_cast<uint8_t>(crc & 0xFF), frame);
  AppendStuffed(static_cast<uint8_t>(crc >> 8), frame);
  frame.push_back(zntlink::kFrameEtx);
  frame.push_back(zntlink::kFrameEnd);
  return frame;
}

}  // namespace

// The default clock runs from local system time with no offset. Each slot setup starts as four
// bytes carrying the slot number at index 1, and the password is the ASCII text "0000".
ReceiverSimulator::ReceiverSimulator() : timeSource_(zntlink::SystemLocalTime) {
  slotInfo_ = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (size_t slot = 0; slot < kSlots; ++slot)
    setup_[slot] = {0x01, static_cast<uint8_t>(slot), 0x00, 0x00};
  password_ = {'0', '0', '0', '0'};
}

void ReceiverSimulator::Receive(const uint8_t* data, size_t length, Bytes& answer) {
  std::vector<std::string> trace;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < length; ++i) {
      // parser_ keeps a partial frame between calls, so a frame split across calls is still
      // answered. Several frames in one call append their answers in order. Bad frames get no
      // answer and are not recorded.
      if (parser_.Feed(data[i]) && !parser_.bad())
        HandleFrameLocked(parser_.content(), parser_.contentLength(), answer, trace);
    }
    // Trace lines are only produced while a sink is set, so the copied sink is never empty when
    // called below.
    if (!trace.empty())
      sink = traceSink_;
  }
  // Outside the lock, so that a sink may call back into the simulator.
  for (const std::string& line : trace)
    sink(line);
}

void ReceiverSimulator::HandleFrameLocked(const uint8_t* content, size_t length, Bytes& answer,
                                          std::vector<std::string>& trace) {
  // Content too short to hold a two-letter code is dropped: neither recorded nor answered.
  if (length < 2)
    return;
  const std::string code(reinterpret_cast<const char*>(content), 2);
  const Bytes payload(content + 2, content + length);
  // Recorded before any fault applies, so Requests also lists requests that went unanswered.
  requests_.push_back({code, payload});
  const bool tracing = static_cast<bool>(traceSink_);
  if (tracing)
    trace.push_back("<- " + code + Hex(payload.data(), payload.size()));

  // A receiver that does not hear the request, or answers busy or refused,
  // does not carry it out; an answer garbled on the line was carried out.
  if (FaultOnLocked(Fault::kSilent, code)) {
    // Counted here because of the early return; the loop at the end skips kSilent so it is not
    // counted twice.
    CountDownLocked(Fault::kSilent, code);
    if (tracing)
      trace.push_back("-- " + code + " not answered [silent]");
    return;
  }
  std::string notes;
  Reply reply;
  // Refused wins over retry. Both skip ExecuteLocked, so no state changes and the answer carries
  // the status alone.
  if (FaultOnLocked(Fault::kStatusRefused, code)) {
    reply.status = zntlink::kStatusRefused;
    notes += " [status18]";
  } else if (FaultOnLocked(Fault::kStatusRetry, code)) {
    reply.status = kStatusRetry;
    notes += " [status15]";
  } else {
    reply = ExecuteLocked(code, payload);
  }

  char answerCode[2] = {code[0], code[1]};
  if (FaultOnLocked(Fault::kWrongCode, code)) {
    // S9 is answered as "XX" and every other code as "S9", so the answer code always differs from
    // the request.
    const char* other = code == "S9" ? "XX" : "S9";
    answerCode[0] = other[0];
    answerCode[1] = other[1];
    notes += " [code]";
  }
  // Noise, then the lone end marker, go into `answer` before the frame, in that order.
  if (FaultOnLocked(Fault::kNoiseBefore, code)) {
    answer.insert(answer.end(), {0x55, 0x00, 0x10});
    notes += " [noise]";
  }
  if (FaultOnLocked(Fault::kLoneEndMarkerBefore, code)) {
    answer.push_back(zntlink::kFrameEnd);
    notes += " [fa]";
  }
  const bool corrupt = FaultOnLocked(Fault::kCorruptCrc, code);
  if (corrupt)
    notes += " [crc]";
  // kCtsOff only marks the trace here; the answer still goes out, and Cts() reads the switch.
  if (FaultOnLocked(Fault::kCtsOff, code))
    notes += " [cts off]";

  Bytes body;
  body.reserve(1 + reply.payload.size());
  body.push_back(reply.status);
  body.insert(body.end(), reply.payload.begin(), reply.payload.end());
  const Bytes frame = AnswerFrame(answerCode, body, corrupt);
  answer.insert(answer.end(), frame.begin(), frame.end());
  if (tracing)
    trace.push_back("-> " + std::string(answerCode, 2) + Hex(body.data(), body.size()) + notes);

  // Every fault except kSilent that applied to this code is counted down once. For example,
  // SetFaultForAnswers(kCorruptCrc, 2) corrupts two answers and then switches itself off.
  for (size_t f = 0; f < kFaultCount; ++f) {
    if (static_cast<Fault>(f) != Fault::kSilent)
      CountDownLocked(static_cast<Fault>(f), code);
  }
}

// Any failed check returns refused with an empty payload and leaves state untouched, as does an
// unknown code. Writes that succeed answer accepted with an empty payload.
ReceiverSimulator::Reply ReceiverSimulator::ExecuteLocked(const std::string& code,
                                                          const Bytes& payload) {
  Reply reply;
  const Reply refused{zntlink::kStatusRefused, {}};
  Bytes& out = reply.payload;
  const size_t n = payload.size();

  if (code == "S0") {
    // A lost clock is reported exactly as stored, even when it holds no valid date.
    AppendTime(lostClock_ ? *lostClock_ : FromSeconds(NowSecondsLocked()), out);
  } else if (code == "S1") {
    if (n != 7)
      return refused;
    SYSTEMTIME t{};
    // Seven bytes in the AppendTime order. For example, if the source reads 10:00:00 and the
    // request asks for 10:05:00, the offset becomes +300 and the clock runs five minutes ahead
    // from then on.
    t.wSecond = payload[0];
    t.wMinute = payload[1];
    t.wHour = payload[2];
    t.wDay = payload[3];
    t.wMonth = payload[4];
    t.wYear = static_cast<uint16_t>(payload[5] | payload[6] << 8);
    if (!ValidTime(t))
      return refused;
    clockOffset_ = ToSeconds(t) - ToSeconds(timeSource_());
    lostClock_.reset();
  } else if (code == "S2") {
    out.push_back(power_);
  } else if (code == "S3") {
    // The serial goes out high byte first, unlike the year and the counts: the default gives 00 01
    // 23 45.
    out = {firmwareMajor_,
           firmwareMinor_,
           static_cast<uint8_t>(serial_ >> 24),
           static_cast<uint8_t>(serial_ >> 16),
           static_cast<uint8_t>(serial_ >> 8),
           static_cast<uint8_t>(serial_)};
  } else if (code == "S4") {
    // The old password in bytes 0-3, the new one in bytes 4-7.
    if (n != 8 || !PasswordMatchesLocked(payload))
      return refused;
    std::copy(payload.begin() + 4, payload.end(), password_.begin());
  } else if (code == "H0" || code == "H1") {
    const auto& table = code == "H0" ? slotInfo_ : slotStatus_;
    // One slot-count byte, then the eight table bytes.
    out.push_back(static_cast<uint8_t>(kSlots));
    out.insert(out.end(), table.begin(), table.end());
  } else if (code == "H2") {
    if (n != 1 || payload[0] >= kSlots)
      return refused;
    out = setup_[payload[0]];
  } else if (code == "H3") {
    // Password, slot, then 0 to 15 setup bytes; an empty tail leaves that slot's setup empty.
    if (n < 5 || n > 5 + kSetupCapacity || !PasswordMatchesLocked(payload) || payload[4] >= kSlots)
      return refused;
    setup_[payload[4]].assign(payload.begin() + 5, payload.end());
  } else if (code == "H4") {
    // The answer echoes the slot and mask number before the 32 mask bytes.
    if (n != 2 || payload[0] >= kSlots || payload[1] >= kMaskSets)
      return refused;
    const auto& masks = masks_[payload[0]][payload[1]];
    out = {payload[0], payload[1]};
    out.insert(out.end(), masks.begin(), masks.end());
  } else if (code == "H5") {
    // Exactly 38 bytes: password, slot, mask set, then the 32 mask bytes.
    if (n != 6 + kMaskBytes || !PasswordMatchesLocked(payload) || payload[4] >= kSlots ||
        payload[5] >= kMaskSets)
      return refused;
    std::copy(payload.begin() + 6, payload.end(), masks_[payload[4]][payload[5]].begin());
  } else if (code == "H6") {
    if (n != 6 || !PasswordMatchesLocked(payload) || payload[4] >= kSlots || payload[5] > 1)
      return refused;
    slotMode_[payload[4]] = payload[5];
  } else if (code == "D0") {
    AppendCount(messages_.size(), out);
  } else if (code == "D1") {
    // D1 hands out the oldest message without removing it; an empty store answers a length of 0.
    messageDelivered_ = !messages_.empty();
    if (messages_.empty()) {
      out.push_back(0);
    } else {
      const Bytes& message = messages_.front();
      out.push_back(static_cast<uint8_t>(message.size()));
      out.insert(out.end(), message.begin(), message.end());
    }
  } else if (code == "D2") {
    // Only a message delivered since the last D2 is removed. With three stored, D1 then D2 leaves
    // 2, and a second D2 still reports 2.
    if (messageDelivered_ && !messages_.empty())
      messages_.pop_front();
    messageDelivered_ = false;
    AppendCount(messages_.size(), out);
  } else if (code == "S5") {
    // Byte 0 is 0 to read or 1 to write; the write needs a value in byte 2, and the current value
    // is answered afterwards.
    if (n < 2 || payload[0] > 1 || payload[1] >= kSystemValues || (payload[0] == 1 && n < 3))
      return refused;
    if (payload[0] == 1)
      systemValues_[payload[1]] = payload[2];
    out.push_back(systemValues_[payload[1]]);
  } else if (code == "S6") {
    if (n < 1 || payload[0] > 1)
      return refused;
    if (payload[0] == 1) {
      // A write needs a day from 1 to 7.
      if (n < 2 || payload[1] < 1 || payload[1] > 7)
        return refused;
      rtcDayOfWeek_ = payload[1];
    }
    out.push_back(rtcDayOfWeek_);
  } else if (code == "S7") {
    if (n < 1 || payload[0] > 1 || (payload[0] == 1 && n < 2))
      return refused;
    if (payload[0] == 1)
      rtcOption_ = payload[1];
    out.push_back(rtcOption_);
  } else if (code == "S9") {
    // Mode 0 or 1 is stored; the answer carries no payload.
    if (n != 1 || payload[0] > 1)
      return refused;
    shutdownMode_ = payload[0];
  } else {
    return refused;
  }
  return reply;
}

bool ReceiverSimulator::PasswordMatchesLocked(const Bytes& payload) const {
  // Only the first four payload bytes are compared, so callers place the password at the start.
  return payload.size() >= password_.size() &&
         std::equal(password_.begin(), password_.end(), payload.begin());
}

bool ReceiverSimulator::FaultOnLocked(Fault fault, const std::string& code) const {
  const FaultState& state = faults_[static_cast<size_t>(fault)];
  // Called with no code, a fault restricted to one code reads as off. So FaultOn and Cts() ignore
  // kCtsOff while it is armed only for a code.
  return state.on && (state.code.empty() || state.code == code);
}

void ReceiverSimulator::CountDownLocked(Fault fault, const std::string& code) {
  FaultState& state = faults_[static_cast<size_t>(fault)];
  // A count of 0 means the fault stays on without limit. Otherwise the count drops only when the
  // fault applied, and reaching zero switches it off.
  if (FaultOnLocked(fault, code) && state.remaining > 0 && --state.remaining == 0)
    state.on = false;
}

// The time source is called with the lock held; it must not call back into the simulator.
int64_t ReceiverSimulator::NowSecondsLocked() const {
  return ToSeconds(timeSource_()) + clockOffset_;
}

void ReceiverSimulator::SetFault(Fault fault, bool on) {
  std::lock_guard lock(mutex_);
  // Clears any count and code: the fault applies to every request until switched off.
  faults_[static_cast<size_t>(fault)] = {on, 0, {}};
}

void ReceiverSimulator::SetFaultForAnswers(Fault fault, int answers) {
  std::lock_guard lock(mutex_);
  // A count of zero or less leaves the fault off.
  faults_[static_cast<size_t>(fault)] = {answers > 0, answers > 0 ? answers : 0, {}};
}

void ReceiverSimulator::SetFaultForCode(Fault fault, const std::string& code, int answers) {
  std::lock_guard lock(mutex_);
  // Same as SetFaultForAnswers, but only requests with `code` see the fault or count it down.
  faults_[static_cast<size_t>(fault)] = {answers > 0, answers > 0 ? answers : 0, code};
}

bool ReceiverSimulator::FaultOn(Fault fault) const {
  std::lock_guard lock(mutex_);
  return FaultOnLocked(fault);
}

bool ReceiverSimulator::Cts() const {
  return !FaultOn(Fault::kCtsOff);
}

void ReceiverSimulator::SetPowerStatus(uint8_t status) {
  std::lock_guard lock(mutex_);
  power_ = status;
}

uint8_t ReceiverSimulator::PowerStatus() const {
  std::lock_guard lock(mutex_);
  return power_;
}

void ReceiverSimulator::SetFirmware(uint8_t major, uint8_t minor, uint32_t serial) {
  std::lock_guard lock(mutex_);
  firmwareMajor_ = major;
  firmwareMinor_ = minor;
  serial_ = serial;
}

void ReceiverSimulator::SetSlotInfo(const std::array<uint8_t, 8>& info) {
  std::lock_guard lock(mutex_);
  slotInfo_ = info;
}

void ReceiverSimulator::SetSlotStatus(const std::array<uint8_t, 8>& status) {
  std::lock_guard lock(mutex_);
  slotStatus_ = status;
}

std::array<uint8_t, 8> ReceiverSimulator::SlotStatus() const {
  std::lock_guard lock(mutex_);
  return slotStatus_;
}

void ReceiverSimulator::SetPassword(const std::array<uint8_t, 4>& password) {
  std::lock_guard lock(mutex_);
  password_ = password;
}

void ReceiverSimulator::SetTimeSource(std::function<SYSTEMTIME()> source) {
  std::lock_guard lock(mutex_);
  // The offset set by S1 or SetClock stays: the clock now runs from this source.
  timeSource_ = source ? std::move(source) : zntlink::SystemLocalTime;
}

void ReceiverSimulator::SetClock(const SYSTEMTIME& time) {
  // An invalid time is ignored without any sign to the caller.
  if (!ValidTime(time))
    return;
  std::lock_guard lock(mutex_);
  clockOffset_ = ToSeconds(time) - ToSeconds(timeSource_());
  lostClock_.reset();
}

void ReceiverSimulator::SetLostClock(const SYSTEMTIME& time) {
  std::lock_guard lock(mutex_);
  // Held until S1 or SetClock; Clock() reports it too.
  lostClock_ = time;
}

SYSTEMTIME ReceiverSimulator::Clock() const {
  std::lock_guard lock(mutex_);
  return lostClock_ ? *lostClock_ : FromSeconds(NowSecondsLocked());
}

void ReceiverSimulator::AddMessage(const Bytes& message) {
  std::lock_guard lock(mutex_);
  // The length travels in one byte.
  messages_.emplace_back(
      message.begin(),
      message.begin() + static_cast<std::ptrdiff_t>(message.size() > 0xFF ? 0xFF : message.size()));
}

size_t ReceiverSimulator::StoredMessages() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

ReceiverSimulator::Bytes ReceiverSimulator::Kind2Message(uint8_t slot, const SYSTEMTIME& time,
                                                         const std::array<uint8_t, 3>& body) {
  // The slot goes in the high nibble and the kind in the low one: slot 3 gives 0x32. The message
  // is 1 + 7 + 3 = 11 bytes.
  Bytes message{static_cast<uint8_t>(slot << 4 | 2)};
  AppendTime(time, message);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

ReceiverSimulator::Bytes ReceiverSimulator::Kind3Message(uint8_t slot, const SYSTEMTIME& time,
                                                         const std::array<uint8_t, 13>& body) {
  // Same layout as Kind2Message with a 13-byte body: 21 bytes.
  Bytes message{static_cast<uint8_t>(slot << 4 | 3)};
  AppendTime(time, message);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

std::vector<ReceivedRequest> ReceiverSimulator::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ReceiverSimulator::RequestCodes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> codes;
  codes.reserve(requests_.size());
  for (const ReceivedRequest& request : requests_)
    codes.push_back(request.code);
  return codes;
}

void ReceiverSimulator::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

uint8_t ReceiverSimulator::SystemValue(unsigned index) const {
  std::lock_guard lock(mutex_);
  // An index out of range reads as 0 rather than failing.
  return index < kSystemValues ? systemValues_[index] : 0;
}

uint8_t ReceiverSimulator::RtcDayOfWeek() const {
  std::lock_guard lock(mutex_);
  return rtcDayOfWeek_;
}

uint8_t ReceiverSimulator::RtcOption() const {
  std::lock_guard lock(mutex_);
  return rtcOption_;
}

int ReceiverSimulator::ShutdownMode() const {
  std::lock_guard lock(mutex_);
  return shutdownMode_;
}

void ReceiverSimulator::SetTraceSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  // Takes effect from the next frame; an empty function stops tracing, while requests are still
  // recorded.
  traceSink_ = std::move(sink);
}

}  // namespace tessar::tools
