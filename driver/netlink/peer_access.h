// Who may use the local TCP service and how much room each peer gets: the
// IPv4 addresses and CIDR blocks whose connections are served ([main] TcpAllow),
// the caps on clients that the process's descriptor limit allows, the choice
// of the connection to close when a newcomer needs room, and the lines that
// tell an administrator about refused and closed connections, a few a minute.
//
// The rule that keeps a real peer from being locked out: a newcomer from an
// address that holds no connection always gets one. An address holds at most
// a quarter of the clients; at that cap its own longest-idle connection makes
// room for its newcomer, and at the global cap the address holding the most
// gives up its longest-idle connection. There is no idle limit: the peer
// sends no keep-alive and may be quiet for hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/limited_lines.h"
#include "platform/service_log.h"

namespace tessar {

// The address in dotted form ("10.0.0.1"); addresses are kept most
// significant byte first (10.0.0.1 is 0x0A000001).
std::string Ipv4Text(uint32_t address);

// A dotted IPv4 address: four decimal numbers 0-255 without leading zeros.
// None, with the reason in *problem, for anything else; an IPv6 address and a
// host name are named as such.
std::optional<uint32_t> ParseIpv4Address(std::string_view text, std::string* problem);

// An IPv4 address block: an address with a prefix length, 32 for one address.
struct Ipv4Block {
  uint32_t network = 0;
  int prefixLength = 32;

  uint32_t Mask() const { return prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength); }
  bool Contains(uint32_t address) const { return (address & Mask()) == network; }
  bool Overlaps(const Ipv4Block& other) const;
  // "10.0.0.0/24", or the bare address for a /32.
  std::string Text() const;
};

// 127.0.0.0/8: a listener on one of these addresses is reached only from
// this computer, from an address of the same block.
inline constexpr Ipv4Block kLoopbackBlock{0x7F000000, 8};

// An address ("10.0.0.1") or a CIDR block ("10.0.0.0/24", prefix 0 to 32, no
// host bits set). A block with host bits set is refused with a message that
// names its network form.
std::optional<Ipv4Block> ParseIpv4Block(std::string_view text, std::string* problem);

// The addresses whose connections are served. Empty: every address.
class PeerAllowList {
 public:
  PeerAllowList() = default;
  // Comma-separated addresses and blocks, blanks around each allowed. A text
  // of blanks only is the empty list; an empty entry among others, or one
  // entry that does not read, makes the whole text unusable: none, with the
  // reason in *problem.
  static std::optional<PeerAllowList> Parse(std::string_view text, std::string* problem);

  bool AllowsEveryAddress() const { return blocks_.empty(); }
  bool Allows(uint32_t address) const;
  const std::vector<Ipv4Block>& Blocks() const { return blocks_; }
  // The entries, comma-separated; "every address" when empty.
  std::string Text() const;

 private:
  std::vector<Ipv4Block> blocks_;
};

// The entries of `allow` that no connection to a loopback listener can come
// from: none of their addresses is on the loopback block.
std::vector<Ipv4Block> BlocksOffLoopback(const PeerAllowList& allow);

// Clients served at once, in all and from one address.
struct ClientCaps {
  size_t mostClients = 0;
  size_t mostPerAddress = 0;
};

// At most this many clients, whatever the descriptor limit.
inline constexpr size_t kMostClients = 1000;
// Descriptors kept for the driver's own use (the delivery journal and spool
// files, the zone file, the receiver port and library logs, the server link,
// the metrics endpoint, the window): the driver needs about 15 at rest.
inline constexpr uint64_t kReservedDescriptors = 128;
// Connections closed to make room whose threads have not ended yet: each
// still holds its descriptor for a moment.
inline constexpr size_t kMostClosing = 64;
// Whatever the limit, this many clients are served.
inline constexpr size_t kFewestClients = 8;

// The caps for a process that may hold `descriptorLimit` descriptors: all but
// the reserve and the closing ones, at most kMostClients, and a quarter of
// that from one address.
ClientCaps ClientCapsFor(uint64_t descriptorLimit);
// A quarter of the clients, at least one.
size_t PerAddressCapOf(size_t mostClients);

// A connection as the choice of the one to close sees it.
struct ServedClient {
  uint32_t address = 0;
  // When its last bytes arrived, or its lines last stopped waiting.
  uint64_t lastActiveMs = 0;
  // Lines of it are being handled, held until they can be accepted, or wait
  // to be stored: it is not idle, whatever `lastActiveMs` says.
  bool busy = false;
};

// The index in `served` of the connection to close so that a newcomer from
// `newcomer` can be served; none when there is room. The address that gives
// one up is the newcomer's own when it holds caps.mostPerAddress already,
// else, when caps.mostClients are served, the address holding the most (of
// several, the one with the idlest connection). Its connection to close is
// the longest-idle one that is not busy, or the longest-idle one when all are.
std::optional<size_t> ClientToClose(const std::vector<ServedClient>& served, uint32_t newcomer,
                                    const ClientCaps& caps);

// The service's lines about connections it refused or closed, on standard
// error: at most kMostLinesPerMinute a minute, then one line with the count of
// those left out once the minute is over.
class AccessReports : public platform::LimitedLines {
 public:
  explicit AccessReports(const platform::Clock& clock, Sink sink = {});
  void Report(platform::Severity severity, const std::string& text) { Write(severity, text); }
};

}  // namespace tessar
