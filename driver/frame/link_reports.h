// The changes of the two links, told on standard error where an
// administrator reads the service's journal: the receiver link going down
// (with the reason) and up, the message-server session going offline (with
// the reason), online again, or denied. A series of failed attempts is one
// line, not one per attempt, and a flapping link is held to a few lines a
// minute, with a count of what was left out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/limited_lines.h"
#include "platform/service_log.h"

namespace tessar {

class LinkReports {
 public:
  using Sink = platform::LimitedLines::Sink;
  // Lines per link within one minute; the rest is counted and summed up.
  static constexpr int kMostLinesPerMinute = platform::LimitedLines::kMostLinesPerMinute;
  static constexpr uint64_t kMinuteMs = platform::LimitedLines::kMinuteMs;

  // The default sink writes to standard error with the journal's priorities.
  explicit LinkReports(const platform::Clock& clock, Sink sink = {});

  // The receiver link as the supervision tick found it. `portOpen` false:
  // no port is open at all; `retrying`: the driver tries to open it again.
  void Receiver(const std::string& port, bool up, bool portOpen, bool retrying = false);
  // The session's online flag, once per tick.
  void Server(bool online);
  // A line of the session's connection log (its texts tell the reasons).
  void ServerLog(const std::string& text);

 private:
  platform::LimitedLines receiverLines_;
  platform::LimitedLines serverLines_;
  std::optional<bool> receiverUp_;
  bool serverOnline_ = false;
  bool serverEverOnline_ = false;
  // Why the session went or stays offline, from its log; empty: unknown.
  std::string serverReason_;
  int attemptsThisSeries_ = 0;
  bool seriesReported_ = false;
};

}  // namespace tessar
