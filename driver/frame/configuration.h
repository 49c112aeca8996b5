// The driver's configuration from tessard.ini, section "main", and the port
// text that the configured port name leaves after its "COM".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/metrics_settings.h"
#include "netlink/peer_access.h"

namespace tessar {

inline constexpr const char kConfigurationFile[] = "tessard.ini";
inline constexpr const char kMainSection[] = "main";
inline constexpr const char kComPortKey[] = "ComPort";
inline constexpr const char kFirstNumberKey[] = "FirstNumber";
inline constexpr int32_t kMostFirstNumber = 255;
inline constexpr const char kTcpPortKey[] = "TcpPort";
inline constexpr const char kTcpAddressKey[] = "TcpAddress";
inline constexpr const char kTcpAllowKey[] = "TcpAllow";
inline constexpr uint16_t kDefaultTcpPort = 8901;
inline constexpr const char kDefaultTcpAddress[] = "0.0.0.0";

struct DriverConfiguration {
  std::string comPort = "COM255";
  int32_t nAbs = -1;
  int32_t name = -1;
  int32_t firstNumber = 1;
  // Why the driver must not start: a FirstNumber that is present but no
  // number 0-255 would put every event under objects the server does not
  // expect. Empty when it reads or is missing.
  std::string firstNumberProblem;
  std::string pathForSoob;
  int32_t attentionSeconds = 600;  // "00:10:00"
  // The local TCP service's port; a value outside 1-65535 gives the default.
  uint16_t tcpPort = kDefaultTcpPort;
  // The address it listens on and the peers it serves (TcpAddress, TcpAllow;
  // missing or empty: every local address, every peer).
  std::string tcpAddress = kDefaultTcpAddress;
  PeerAllowList tcpAllow;
  // Why the service must stay closed: a TcpAddress or TcpAllow that does not
  // read. Empty when they do.
  std::string tcpProblem;
  // What makes the configuration serve less than it seems to (a loopback
  // TcpAddress with TcpAllow entries off loopback). Empty when nothing does.
  std::string tcpWarning;
  // The metrics endpoint (MetricsPort, MetricsAddress); off by default.
  MetricsSettings metrics;
};

// Reads section "main" of the file; a missing file, section or key gives the
// default, and so does a number or time that does not convert.
DriverConfiguration ReadConfiguration(const std::string& path);

// Seconds since midnight of a time text "h:mm" or "h:mm:ss"; none when it is
// not a time of day.
std::optional<int32_t> ParseTimeOfDay(const std::string& text);

// The port text: the port name less its first three characters ("COM3" -> "3").
std::string PortTextOf(const std::string& portName);
// The port number the port text stands for: decimal digits and nothing else
// (no sign, no blanks); none otherwise.
std::optional<int> PortNumberOf(const std::string& portText);

}  // namespace tessar
