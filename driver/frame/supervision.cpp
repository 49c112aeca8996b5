#include "frame/supervision.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tessar {
namespace {

// Milliseconds on a plain day count; exact, so "2 seconds off" is not mistaken
// for a little more by floating-point rounding.
int64_t Milliseconds(const platform::LocalTime& t) {
  const std::chrono::sys_days day = std::chrono::year{t.year} /
                                    std::chrono::month(static_cast<unsigned>(t.month)) /
                                    std::chrono::day(static_cast<unsigned>(t.day));
  const int64_t seconds =
      int64_t{day.time_since_epoch().count()} * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return seconds * 1000 + t.millisecond;
}

}  // namespace

Supervision::Supervision(ReceiverApi& receiver, DriverState& state, FrameWindow& window,
                         const platform::Clock& clock, Links links)
    : receiver_(receiver),
      state_(state),
      window_(window),
      clock_(clock),
      links_(std::move(links)),
      lastActivity_(clock.LocalNow()) {}

void Supervision::Timer3Timer(CommSession* session, int32_t messageCounter,
                              int32_t duplicateCounter) {
  const uint8_t activity = receiver_.GetActivity(session) == 1 ? 1 : 0;
  if (activity != state_.ReceiverLinkState()) {
    state_.SetReceiverLinkState(activity);
    RedrawStation();
    links_.post(CMD_PORT_STATE, PortStatePayload(state_.PortText(), activity));
  }
  window_.ShowCounters(messageCounter, duplicateCounter);
  if (activity != 1)
    return;
  lastActivity_ = clock_.LocalNow();
  stationFrame_ = NextIndicatorFrame(stationFrame_);
  RedrawStation();
  // The message first: a clock set may take the library's every attempt.
  FetchOneMessage(session);
  CheckClock(session);
}

bool Supervision::FetchTimer(CommSession* session) {
  // Only once a tick has seen the link up and told the server so: the server
  // hears of the link before it gets the link's messages.
  return state_.ReceiverLinkState() == 1 && receiver_.GetActivity(session) == 1 &&
         FetchOneMessage(session);
}

void Supervision::RedrawStation() {
  window_.DrawStationIndicator(DrawIndicator(state_.ReceiverLinkState() == 1, stationFrame_));
}

std::optional<platform::LocalTime> Supervision::ClockOf(const SYSTEMTIME& c) {
  const std::chrono::year_month_day date{std::chrono::year{c.wYear}, std::chrono::month{c.wMonth},
                                         std::chrono::day{c.wDay}};
  if (!date.ok() || c.wYear < 100 || c.wHour > 23 || c.wMinute > 59 || c.wSecond > 59 ||
      c.wMilliseconds > 999)
    return std::nullopt;
  return platform::LocalTime{c.wYear,   c.wMonth,  c.wDay,         c.wHour,
                             c.wMinute, c.wSecond, c.wMilliseconds};
}

SYSTEMTIME Supervision::TimeRecordOf(const platform::LocalTime& t) {
  SYSTEMTIME record{};
  record.wYear = static_cast<uint16_t>(t.year);
  record.wMonth = static_cast<uint16_t>(t.month);
  record.wDay = static_cast<uint16_t>(t.day);
  record.wHour = static_cast<uint16_t>(t.hour);
  record.wMinute = static_cast<uint16_t>(t.minute);
  record.wSecond = static_cast<uint16_t>(t.second);
  record.wMilliseconds = static_cast<uint16_t>(t.millisecond);
  const std::chrono::weekday weekday{std::chrono::sys_days{
      std::chrono::year{t.year} / std::chrono::month(static_cast<unsigned>(t.month)) /
      std::chrono::day(static_cast<unsigned>(t.day))}};
  record.wDayOfWeek = static_cast<uint16_t>(weekday.c_encoding());
  return record;
}

void Supervision::CheckClock(CommSession* session) {
  if (clockCheckDueMs_ != 0 && clock_.MonotonicMs() < clockCheckDueMs_)
    return;
  clockCheckDueMs_ = 0;
  // The library fills in the date and time only; nothing of an earlier set
  // may stay in the rest of the record.
  clockBuffer_ = {};
  if (receiver_.GetTime(session, &clockBuffer_) != 1)
    return;
  const auto receiverTime = ClockOf(clockBuffer_);
  const platform::LocalTime now = clock_.LocalNow();
  if (receiverTime &&
      std::llabs(Milliseconds(*receiverTime) - Milliseconds(now)) <= kClockToleranceMs) {
    clockBackOffMs_ = 0;
    clockSetPending_ = false;
    clockRefusalReported_ = false;
    return;
  }
  // Off, or no date at all (a receiver clock reset to zeros): set.
  if (clockSetPending_) {
    clockSetPending_ = false;
    BackOffClock("its clock stays off after being set");
    return;
  }
  clockBuffer_ = TimeRecordOf(now);
  if (receiver_.SetTime(session, &clockBuffer_) != 1) {
    BackOffClock("setting its clock fails");
    return;
  }
  clockSetPending_ = true;
  clockCheckDueMs_ = clock_.MonotonicMs() + kClockSettleMs;
}

void Supervision::BackOffClock(const std::string& reason) {
  clockBackOffMs_ = clockBackOffMs_ == 0 ? kClockBackOffFirstMs
                                         : std::min(clockBackOffMs_ * 2, kClockBackOffMostMs);
  // From now: a failed set has spent its attempts by the time it returns.
  clockCheckDueMs_ = clock_.MonotonicMs() + clockBackOffMs_;
  if (clockRefusalReported_ || !links_.warn)
    return;
  clockRefusalReported_ = true;
  links_.warn("The receiver on COM" + state_.PortText() + " does not take the clock (" + reason +
              "); messages are still taken. The clock is tried again in " +
              std::to_string(clockBackOffMs_ / 1000) +
              " s, then at doubling intervals up to once an hour, until it is right.");
}

bool Supervision::FetchOneMessage(CommSession* session) {
  if (receiver_.GetMsgNum(session) <= 0)
    return false;
  // The library has the receiver delete a message once it has been taken;
  // one the driver cannot store would be lost. While nothing can be
  // accepted (a full queue, storage that fails) it stays in the receiver.
  if (!links_.canAccept())
    return false;
  uint8_t buffer[kMessageBufferSize] = {};
  if (receiver_.GetMsg(session, reinterpret_cast<ReceiverMessage*>(buffer)) != 1)
    return false;
  links_.putMessage(buffer, kQueuedMessageSize);
  return true;
}

}  // namespace tessar
