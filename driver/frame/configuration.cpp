/*
 * Reads section "main" of tessard.ini into a DriverConfiguration, keeping each default where a
 * value does not convert. FirstNumber and the TCP service settings do not fail the read: what is
 * wrong with them is kept as text in the configuration. Digits is the digit scanner under
 * ParseTimeOfDay, and ReadServiceAccess fills the TCP fields after the plain keys are read.
 * PortTextOf and then PortNumberOf turn the configured port name into a port number.
 */
#include "frame/configuration.h"

#include <cctype>

#include "common/profile_file.h"

namespace tessar {
namespace {

// Used when Attention is no time of day; it equals the default text "00:10:00".
constexpr int32_t kDefaultAttentionSeconds = 600;
// Nine digits reach at most 999,999,999, below the int32 maximum of 2,147,483,647, so the sum in
// PortNumberOf cannot overflow.
constexpr size_t kMostPortDigits = 9;  // fits an int

// Takes up to `most` digits starting at `at` and moves `at` past them; "12:30" with at 0 and most
// 2 gives 12 and leaves at on 2. No digit at `at` gives none.
std::optional<int32_t> Digits(const std::string& text, size_t& at, size_t most) {
  size_t taken = 0;
  int32_t value = 0;
  while (at < text.size() && taken < most && std::isdigit(static_cast<unsigned char>(text[at]))) {
    value = value * 10 + (text[at] - '0');
    ++at;
    ++taken;
  }
  if (taken == 0)
    return std::nullopt;
  return value;
}

// TcpAddress and TcpAllow: what is wrong with them keeps the service closed,
// never open to every address.
void ReadServiceAccess(const ProfileFile& profile, DriverConfiguration& c) {
  const std::string address = profile.ReadString(kMainSection, kTcpAddressKey, "");
  const std::string allow = profile.ReadString(kMainSection, kTcpAllowKey, "");
  std::string problem;
  // An empty TcpAddress leaves listening at 0 and tcpAddress at its default.
  std::optional<uint32_t> listening = uint32_t{0};
  if (!address.empty()) {
    listening = ParseIpv4Address(address, &problem);
    if (!listening) {
      c.tcpProblem =
          std::string(kTcpAddressKey) + " \"" + address + "\" in tessard.ini: " + problem;
      // Returning here leaves tcpAllow at its default; the set tcpProblem is what keeps the
      // service closed.
      return;
    }
    c.tcpAddress = address;
  }
  const std::optional<PeerAllowList> allowed = PeerAllowList::Parse(allow, &problem);
  if (!allowed) {
    c.tcpProblem = std::string(kTcpAllowKey) + " \"" + allow + "\" in tessard.ini: " + problem;
    return;
  }
  c.tcpAllow = *allowed;
  // Warns only when the listening address is loopback and some allowed block lies off loopback.
  if (kLoopbackBlock.Contains(*listening)) {
    std::string unreachable;
    for (const Ipv4Block& block : BlocksOffLoopback(c.tcpAllow))
      unreachable += (unreachable.empty() ? "" : ", ") + block.Text();
    if (!unreachable.empty())
      c.tcpWarning = std::string(kTcpAddressKey) + " " + address +
                     " in tessard.ini is a loopback address, which only this computer reaches, "
                     "but TcpAllow names " +
                     unreachable + ": no connection from there can ever be served";
  }
}

}  // namespace

std::optional<int32_t> ParseTimeOfDay(const std::string& text) {
  // Only blanks are trimmed, not tabs.
  size_t begin = text.find_first_not_of(' ');
  size_t end = text.find_last_not_of(' ');
  if (begin == std::string::npos)
    return std::nullopt;
  // " 1:05 " becomes "1:05", which gives 3900.
  const std::string t = text.substr(begin, end - begin + 1);
  size_t at = 0;
  const auto hours = Digits(t, at, 2);
  if (!hours || at >= t.size() || t[at] != ':')
    return std::nullopt;
  ++at;
  const auto minutes = Digits(t, at, 2);
  if (!minutes)
    return std::nullopt;
  int32_t seconds = 0;
  // Seconds are optional; "1:055" fails here because its third minute digit is not ':'.
  if (at < t.size()) {
    if (t[at] != ':')
      return std::nullopt;
    ++at;
    const auto s = Digits(t, at, 2);
    if (!s || at != t.size())
      return std::nullopt;
    seconds = *s;
  }
  // "24:00" is refused; "23:59:59" gives 86399.
  if (*hours > 23 || *minutes > 59 || seconds > 59)
    return std::nullopt;
  return *hours * 3600 + *minutes * 60 + seconds;
}

DriverConfiguration ReadConfiguration(const std::string& path) {
  const ProfileFile profile = ProfileFile::Load(path);
  DriverConfiguration c;
  c.comPort = profile.ReadString(kMainSection, kComPortKey, c.comPort);
  c.nAbs = profile.ReadInteger(kMainSection, "n_abs", c.nAbs);
  c.name = profile.ReadInteger(kMainSection, "name", c.name);
  const std::string firstNumber = profile.ReadString(kMainSection, kFirstNumberKey, "");
  if (!firstNumber.empty()) {
    const std::optional<int32_t> number = ProfileFile::ParseInteger(firstNumber);
    // A value outside 0-255 keeps the default 1 and sets the problem text instead.
    if (number && *number >= 0 && *number <= kMostFirstNumber)
      c.firstNumber = *number;
    else
      c.firstNumberProblem = std::string(kFirstNumberKey) + " \"" + firstNumber +
                             "\" in tessard.ini is no number 0-" +
                             std::to_string(kMostFirstNumber) + "; the driver does not start";
  }
  c.pathForSoob = profile.ReadString(kMainSection, "PathForSoob", c.pathForSoob);
  c.attentionSeconds = ParseTimeOfDay(profile.ReadString(kMainSection, "Attention", "00:10:00"))
                           .value_or(kDefaultAttentionSeconds);
  const int32_t tcpPort = profile.ReadInteger(kMainSection, kTcpPortKey, kDefaultTcpPort);
  // A value outside the range, such as 70000, keeps the default 8901.
  if (tcpPort >= 1 && tcpPort <= 65535)
    c.tcpPort = static_cast<uint16_t>(tcpPort);
  ReadServiceAccess(profile, c);
  c.metrics = ReadMetricsSettings(profile);
  return c;
}

std::string PortTextOf(const std::string& portName) {
  // Names of three characters or fewer give empty text, which PortNumberOf refuses.
  return portName.size() > 3 ? portName.substr(3) : std::string();
}

std::optional<int> PortNumberOf(const std::string& portText) {
  // "12" gives 12; "+3", " 3" and ten-digit text give none.
  if (portText.empty() || portText.size() > kMostPortDigits)
    return std::nullopt;
  int value = 0;
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace tessar
