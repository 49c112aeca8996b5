// Lines of one kind on standard error held to a few a minute, so that a
// flapping link or a flood of connections cannot flood the journal: beyond
// kMostLinesPerMinute within a minute the rest are counted, and once the
// minute is over one line tells how many were left out (at the next line, or
// at Flush()).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/service_log.h"

namespace tessar::platform {

class LimitedLines {
 public:
  using Sink = std::function<void(Severity, const std::string&)>;
  static constexpr int kMostLinesPerMinute = 6;
  static constexpr uint64_t kMinuteMs = 60 * 1000;

  // `leftOut` words the line for a count of lines left out. The default sink
  // writes to standard error with the journal's priorities.
  LimitedLines(const Clock& clock, std::function<std::string(int count)> leftOut, Sink sink = {});

  void Write(Severity severity, const std::string& text);
  // Tells the count of the lines left out once their minute is over.
  void Flush();

 private:
  const Clock& clock_;
  std::function<std::string(int)> leftOut_;
  Sink sink_;
  uint64_t windowStartMs_ = 0;
  int lines_ = 0;
  int leftOutCount_ = 0;
};

}  // namespace tessar::platform
