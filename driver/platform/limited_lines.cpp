/*
 * Forwards lines to a sink, WriteServiceLine by default, and counts them in a window that opens at
 * the first line; once the window is a minute old, Flush reports the surplus and starts a new
 * window.
 */
#include "platform/limited_lines.h"

#include <utility>

namespace tessar::platform {

LimitedLines::LimitedLines(const Clock& clock, std::function<std::string(int count)> leftOut,
                           Sink sink)
    : clock_(clock),
      leftOut_(std::move(leftOut)),
      sink_(sink ? std::move(sink) : Sink(WriteServiceLine)) {}

void LimitedLines::Flush() {
  // With eight lines in one minute, six are written and two counted; the next line after the
  // minute first brings out leftOut(2) as a warning.
  if (lines_ == 0 || clock_.MonotonicMs() - windowStartMs_ < kMinuteMs)
    return;
  if (leftOutCount_ > 0)
    sink_(Severity::kWarning, leftOut_(leftOutCount_));
  lines_ = 0;
  leftOutCount_ = 0;
}

void LimitedLines::Write(Severity severity, const std::string& text) {
  Flush();
  if (lines_ == 0)
    windowStartMs_ = clock_.MonotonicMs();
  if (lines_ >= kMostLinesPerMinute) {
    ++leftOutCount_;
    return;
  }
  ++lines_;
  sink_(severity, text);
}

}  // namespace tessar::platform
