// The receiver supervision cycle, one tick every 500 ms on the main thread:
// report changes of the receiver link to the message server, show the two
// counters, take at most one message from the library into the incoming
// queue, and keep the receiver clock within 2 seconds of the computer's.
// Beside it the fetch step, every 100 ms on the same thread, takes the
// message the library holds as soon as it holds one, so that a backlog in the
// receiver drains at the library's own pace of one message per poll cycle.
//
// A receiver that does not take the clock (a set that fails, or one it
// answers but ignores) is left alone for a while: 60 s, doubling up to an
// hour, until a check finds its clock right again. Setting it on every tick
// would cost each tick the set's attempts and, when they all fail, the link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/driver_state.h"
#include "frame/frame_window.h"
#include "frame/receiver_library.h"
#include "netlink/packets.h"
#include "platform/clock.h"

namespace tessar {

// The most the receiver clock may be off before it is set.
constexpr int64_t kClockToleranceMs = 2000;
// How long the clock is left alone after a set that failed or did not take,
// the first time and at most; each further one in a row doubles it.
constexpr uint64_t kClockBackOffFirstMs = 60'000;
constexpr uint64_t kClockBackOffMostMs = 3'600'000;
// After a set that the library reported done, the clock is checked again no
// sooner than this: the library reads the receiver clock once per poll cycle
// (4-5 a second), and an earlier check could still see the old clock.
constexpr uint64_t kClockSettleMs = 1000;
// The message buffer a fetch passes to the library, and the record kept of it.
constexpr size_t kMessageBufferSize = 101;
constexpr size_t kQueuedMessageSize = 23;

class Supervision {
 public:
  struct Links {
    // Posts one packet to the message server.
    std::function<void(int32_t code, const Bytes& payload)> post;
    // True while the driver can accept one more message and store it.
    std::function<bool()> canAccept;
    // Accepts one receiver message (source tag 1); returns once it is stored
    // durably (or storing it failed).
    std::function<void(const uint8_t* bytes, size_t count)> putMessage;
    // Tells the operator of a receiver fault the driver works around (the
    // receiver does not take its clock); may be empty.
    std::function<void(const std::string& text)> warn;
  };

  Supervision(ReceiverApi& receiver, DriverState& state, FrameWindow& window,
              const platform::Clock& clock, Links links);

  // One tick with the current session handle (null: no activity).
  void Timer3Timer(CommSession* session, int32_t messageCounter, int32_t duplicateCounter);
  // The fetch step: while the link is up, takes the message the library holds,
  // if any and if it can be accepted. True when it stored one.
  bool FetchTimer(CommSession* session);

  // Local time of the latest tick that found the link up (the start time before).
  platform::LocalTime LastActivityTime() const { return lastActivity_; }
  void SetLastActivityTime(const platform::LocalTime& time) { lastActivity_ = time; }
  int32_t StationFrame() const { return stationFrame_; }
  // How long the clock is left alone now; 0 while it is checked every tick.
  uint64_t ClockBackOffMs() const { return clockBackOffMs_; }

  // The receiver clock as a local time, when it is a valid date.
  static std::optional<platform::LocalTime> ClockOf(const SYSTEMTIME& receiverClock);
  // A local time as the library's time record, day of week included.
  static SYSTEMTIME TimeRecordOf(const platform::LocalTime& time);

 private:
  void RedrawStation();
  void CheckClock(CommSession* session);
  void BackOffClock(const std::string& reason);
  bool FetchOneMessage(CommSession* session);

  ReceiverApi& receiver_;
  DriverState& state_;
  FrameWindow& window_;
  const platform::Clock& clock_;
  Links links_;
  platform::LocalTime lastActivity_;
  int32_t stationFrame_ = 0;
  SYSTEMTIME clockBuffer_{};
  // The clock is next checked at this monotonic time (0: at every tick).
  uint64_t clockCheckDueMs_ = 0;
  uint64_t clockBackOffMs_ = 0;
  // The last check set the clock; the next one tells whether it took.
  bool clockSetPending_ = false;
  // The current back-off series has been reported.
  bool clockRefusalReported_ = false;
};

}  // namespace tessar
