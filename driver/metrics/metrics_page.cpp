/*
 * Fetches and reads back a metrics page. FetchMetrics sends an HTTP/1.0 GET with "Connection:
 * close" over one TCP connection and reads until the peer closes, all under a single deadline and
 * a byte limit. HttpBody then checks for status 200 and undoes chunked transfer encoding.
 * MetricsPage::Parse splits the body into lines, skips comments and keeps each line that
 * ParseSampleLine can read. Value and Find then search those samples one by one, in page order.
 */
#include "metrics/metrics_page.h"

#include <chrono>
#include <cstdlib>

#include "platform/tcp.h"

namespace tessar {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Digits may appear in a name but not as its first character, so "2x" is rejected as a name while
// "x2" is accepted.
bool IsNameCharacter(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Reads `name="value"` pairs up to the closing brace; false when malformed.
bool ParseLabels(const std::string& line, size_t& at, std::map<std::string, std::string>& labels) {
  // Expects `at` on the opening brace. A comma before the closing brace is passed over, so
  // {a="1",} is read as well as {a="1"}.
  ++at;  // '{'
  while (at < line.size() && line[at] != '}') {
    const size_t nameStart = at;
    while (at < line.size() && IsNameCharacter(line[at], at == nameStart))
      ++at;
    if (at == nameStart || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"')
      return false;
    const std::string name = line.substr(nameStart, at - nameStart);
    at += 2;
    std::string value;
    while (at < line.size() && line[at] != '"') {
      if (line[at] == '\\' && at + 1 < line.size()) {
        ++at;
        value += line[at] == 'n' ? '\n' : line[at];
      } else {
        value += line[at];
      }
      ++at;
    }
    if (at >= line.size())
      return false;
    ++at;  // closing quote
    // When a label name is repeated, the last value wins.
    labels[name] = value;
    if (at < line.size() && line[at] == ',')
      ++at;
  }
  if (at >= line.size())
    return false;
  ++at;  // '}'
  return true;
}

std::optional<MetricSample> ParseSampleLine(const std::string& line) {
  size_t at = 0;
  while (at < line.size() && IsNameCharacter(line[at], at == 0))
    ++at;
  if (at == 0)
    return std::nullopt;
  MetricSample sample;
  sample.name = line.substr(0, at);
  if (at < line.size() && line[at] == '{' && !ParseLabels(line, at, sample.labels))
    return std::nullopt;
  // Exactly one space must follow the name or labels. Anything after the number and a further
  // space is ignored, so a trailing timestamp does not matter: a{x="1"} 2 1700000000 gives the
  // value 2.
  if (at >= line.size() || line[at] != ' ')
    return std::nullopt;
  const std::string rest = line.substr(at + 1);
  char* end = nullptr;
  sample.value = std::strtod(rest.c_str(), &end);
  // The number must use at least one character and stop at the end of the line or at a space;
  // strtod also accepts forms such as NaN and +Inf.
  if (end == rest.c_str() || (*end != '\0' && *end != ' '))
    return std::nullopt;
  return sample;
}

// The body of an HTTP answer with status 200, chunked or not.
bool HttpBody(const std::string& answer, std::string* body, std::string* error) {
  const size_t headerEnd = answer.find("\r\n\r\n");
  if (answer.compare(0, 5, "HTTP/") != 0 || headerEnd == std::string::npos) {
    *error = "the answer is no HTTP answer";
    return false;
  }
  const size_t statusEnd = answer.find("\r\n");
  const std::string statusLine = answer.substr(0, statusEnd);
  const size_t space = statusLine.find(' ');
  // For example, "HTTP/1.1 404 Not Found" fails with that whole status line quoted in the error.
  if (space == std::string::npos || statusLine.compare(space + 1, 3, "200") != 0) {
    *error = "the answer is \"" + statusLine + "\"";
    return false;
  }
  // The header text starts with the CRLF that ends the status line, so every header name follows a
  // CRLF and the search matches whole header names. Lowering the text makes the match ignore case.
  const std::string headers = Lower(answer.substr(statusEnd, headerEnd - statusEnd));
  std::string content = answer.substr(headerEnd + 4);
  if (headers.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    *body = std::move(content);
    return true;
  }
  body->clear();
  size_t at = 0;
  for (;;) {
    const size_t lineEnd = content.find("\r\n", at);
    if (lineEnd == std::string::npos)
      break;
    char* end = nullptr;
    // Each chunk is a hexadecimal size line, the data, then CRLF. strtoul stops at a ';'
    // extension. For example, "5\r\nhello\r\n0\r\n\r\n" yields "hello", and the zero-size chunk
    // ends the body; trailers are not read.
    const unsigned long size = std::strtoul(content.c_str() + at, &end, 16);
    if (end == content.c_str() + at)
      break;
    if (size == 0)
      return true;
    if (lineEnd + 2 + size > content.size())
      break;
    body->append(content, lineEnd + 2, size);
    // The two bytes after the data are skipped without being checked.
    at = lineEnd + 2 + size + 2;
  }
  *error = "the answer's chunks are incomplete";
  return false;
}

}  // namespace

MetricsPage MetricsPage::Parse(const std::string& text) {
  MetricsPage page;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // Strips the CR so that pages with CRLF line endings parse the same as pages with LF endings.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    if (auto sample = ParseSampleLine(line))
      page.samples_.push_back(std::move(*sample));
  }
  return page;
}

std::optional<double> MetricsPage::Value(const std::string& name,
                                         const std::map<std::string, std::string>& labels) const {
  for (const MetricSample& sample : samples_)
    if (sample.name == name && sample.labels == labels)
      return sample.value;
  return std::nullopt;
}

const MetricSample* MetricsPage::Find(const std::string& name) const {
  for (const MetricSample& sample : samples_)
    if (sample.name == name)
      return &sample;
  return nullptr;
}

FetchResult FetchMetrics(const std::string& address, uint16_t port, uint32_t timeoutMs,
                         size_t mostBytes) {
  FetchResult result;
  // One deadline covers the whole exchange. Connect gets the full timeoutMs, and the write and
  // each read get only what is left; once the deadline has passed, msLeft returns 0.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  const auto msLeft = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<uint32_t>(left.count() > 0 ? left.count() : 0);
  };
  platform::TcpConnection connection;
  std::string why;
  if (!connection.Connect(address, port, timeoutMs, &why)) {
    // noAnswer is set only when the connection itself fails. Later failures leave it false, so the
    // caller can tell "nothing listens" apart from "something answered badly".
    result.noAnswer = true;
    result.error = why.empty() ? "no answer" : why;
    return result;
  }
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: " + address + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (connection.WriteAll(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                          msLeft()) != platform::IoResult::kOk) {
    result.error = "the request could not be sent";
    return result;
  }
  std::string answer;
  uint8_t buffer[16384];
  for (;;) {
    size_t received = 0;
    const platform::IoResult read = connection.ReadSome(buffer, sizeof buffer, msLeft(), received);
    // Because the request asked for Connection: close, the peer closing the connection marks the
    // end of the answer.
    if (read == platform::IoResult::kClosed)
      break;
    if (read != platform::IoResult::kOk) {
      result.error = read == platform::IoResult::kTimeout ? "the answer did not come in time"
                                                          : "the connection failed";
      return result;
    }
    answer.append(reinterpret_cast<const char*>(buffer), received);
    // The limit is checked after each append, so the answer can exceed mostBytes by up to one
    // buffer before the fetch fails.
    if (answer.size() > mostBytes) {
      result.error = "the answer is larger than " + std::to_string(mostBytes) + " bytes";
      return result;
    }
  }
  result.ok = HttpBody(answer, &result.body, &result.error);
  return result;
}

}  // namespace tessar
