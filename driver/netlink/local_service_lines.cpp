/*
 * Turns a client's bytes into lines and each line into a record to hand on and the bytes to
 * answer. LineReader cuts the stream at line feeds, ReadServiceLine picks the key, data bytes and
 * echo out of a "Slot" line, and Handle checks the key against the recent-message table under one
 * lock before passing the record on. A record that is not kept changes neither the table, the
 * counters nor the echo, which all clients share.
 */
#include "netlink/local_service_lines.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace tessar {
namespace {

constexpr std::string_view kSlotMark = "Slot";
constexpr std::string_view kLineEndMark = "#3";
constexpr std::string_view kLineEnd = "\r\n";

// Everything after the first `mark`; the text unchanged when it has none.
std::string_view AfterFirst(std::string_view text, char mark) {
  const size_t at = text.find(mark);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// The byte written by the two characters at `at`; 0 unless both are
// hexadecimal digits.
uint8_t HexByteAt(std::string_view text, size_t at) {
  // A field cut short by the end of the line reads as 0 instead of past the end; "4A" at `at`
  // gives 4 << 4 | 10 = 74.
  if (at + 2 > text.size())
    return 0;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  if (high < 0 || low < 0)
    return 0;
  return static_cast<uint8_t>(high << 4 | low);
}

std::string TwoDigits(int value) {
  char text[8];
  // Only the last two digits are kept and padded: a year of 2024 gives "24", a month of 7 gives
  // "07".
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

}  // namespace

std::string GreetingOf(const platform::LocalTime& now) {
  return std::string(kServiceModelLine) + "systime" + TwoDigits(now.year) + "," +
         TwoDigits(now.month) + "," + TwoDigits(now.day) + "," + TwoDigits(now.hour) + "," +
         TwoDigits(now.minute) + "," + TwoDigits(now.second) + std::string(kLineEnd);
}

std::string EchoAnswerOf(uint8_t echo) {
  // An echo of 200 becomes "20", so the answer is "D20/" CR LF.
  std::string digits = std::to_string(echo);
  if (digits.size() > 2)
    digits.resize(2);
  return "D" + digits + "/" + std::string(kLineEnd);
}

void LineReader::Feed(const uint8_t* data, size_t size,
                      const std::function<void(std::string_view)>& onLine) {
  size_t at = 0;
  while (at < size) {
    const void* found = std::memchr(data + at, '\n', size - at);
    // `end` is one past the line feed, or the end of the chunk when this piece has none, so a line
    // split across chunks is appended piece by piece.
    const size_t end =
        found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - data) + 1 : size;
    const size_t piece = end - at;
    // Everything up to the next line feed belongs to a line already dropped; that line feed ends
    // it and the next piece starts a fresh line.
    if (discarding_) {
      if (found)
        discarding_ = false;
    } else if (line_.size() + piece > kMostLineBytes) {
      line_.clear();
      ++dropped_;
      discarding_ = found == nullptr;
    } else {
      line_.append(reinterpret_cast<const char*>(data + at), piece);
      if (found) {
        onLine(line_);
        line_.clear();
      }
    }
    at = end;
  }
}

LineReading ReadServiceLine(std::string_view line) {
  LineReading reading;
  std::string_view rest = line;
  // The key is the 46 characters after the first ')' and the space after it; two more spaces on
  // come 26 hex characters for the 13 data bytes, then after the next space the echo byte.
  if (line.find(kSlotMark) != std::string_view::npos) {
    reading.isSlot = true;
    reading.answerLineEnd = line.find(kLineEndMark) != std::string_view::npos;
    rest = AfterFirst(rest, ')');
    rest = AfterFirst(rest, ' ');
    reading.key = std::string(rest.substr(0, kKeyLength));
    rest = AfterFirst(AfterFirst(rest, ' '), ' ');
    for (size_t i = 0; i < kLineDataBytes; ++i)
      reading.data[i] = HexByteAt(rest, 2 * i);
    rest = AfterFirst(rest, ' ');
    reading.echo = HexByteAt(rest, 0);
  }
  // For a line without "Slot" `rest` is the whole line, so only a bare CR LF counts.
  reading.emptyLine = rest == kLineEnd;
  return reading;
}

bool RecentMessageTable::Contains(std::string_view key) const {
  for (const std::string& entry : entries_) {
    if (!entry.empty() && entry == key)
      return true;
  }
  return false;
}

void RecentMessageTable::Enter(std::string_view key) {
  // The cursor is 1-based and wraps from 200 to 1, so each new key overwrites the oldest entry.
  entries_[static_cast<size_t>(cursor_ - 1)] = std::string(key);
  cursor_ = cursor_ == kRecentMessages ? 1 : cursor_ + 1;
}

LocalServiceState::LocalServiceState(PutRecord put, std::atomic<int32_t>& messageCounter,
                                     std::atomic<int32_t>& duplicateCounter, DriverMetrics* metrics)
    : put_(std::move(put)),
      messageCounter_(messageCounter),
      duplicateCounter_(duplicateCounter),
      metrics_(metrics) {}

LocalServiceState::LineOutcome LocalServiceState::Handle(std::string_view line) {
  const LineReading reading = ReadServiceLine(line);
  LineOutcome outcome;
  if (reading.isSlot) {
    ServiceRecord record{};
    // Bytes 10 to 22 carry the line's data; the first 10 stay zero.
    std::memcpy(record.data() + kServiceRecordBodyOffset, reading.data.data(), kLineDataBytes);
    std::lock_guard<std::mutex> lock(tableGuard_);
    if (table_.Contains(reading.key)) {
      ++duplicateCounter_;
      if (metrics_ != nullptr)
        Count(metrics_->tcpDuplicates);
    } else {
      const PutReceipt receipt = put_(record.data(), static_cast<int32_t>(record.size()));
      if (!receipt.kept) {
        // Never answered while it is not kept: the peer may not take it for
        // delivered.
        outcome.held = true;
        return outcome;
      }
      ++messageCounter_;
      if (metrics_ != nullptr)
        Count(metrics_->tcpMessages);
      table_.Enter(reading.key);
      outcome.ticket = receipt.ticket;
    }
    // A repeated key still sets the echo, though it is neither counted as a message nor put again.
    echo_ = reading.echo;
    if (reading.answerLineEnd)
      outcome.answer += kLineEnd;
  }
  if (reading.emptyLine)
    outcome.answer += EchoAnswerOf(echo_.load());
  return outcome;
}

}  // namespace tessar
