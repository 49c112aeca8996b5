/*
 * Turns the TcpAllow text into IPv4 blocks and decides which peers are served and at whose cost.
 * Addresses become 32-bit values, most significant byte first, and blocks are checked for host
 * bits. PeerAllowList::Parse builds the list entry by entry and fails as a whole on the first bad
 * entry, with the reason in *problem. ClientCapsFor turns the descriptor limit into the global and
 * per-address caps that ClientToClose applies to the served connections. AccessReports only
 * supplies its base class with the summary line.
 */
#include "netlink/peer_access.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace tessar {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos)
    return {};
  // Once one non-blank exists, the last non-blank is found too: "  ab " gives begin 2 and last 3,
  // so "ab".
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number of 1 to `mostDigits` digits without a leading zero.
std::optional<uint32_t> Decimal(std::string_view text, size_t mostDigits) {
  // mostDigits bounds the value before it is computed, so it cannot overflow. "0" passes and "01"
  // does not; limits such as 255 are left to the caller.
  if (text.empty() || text.size() > mostDigits || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c))
      return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

bool Fail(std::string* problem, std::string text) {
  if (problem != nullptr)
    *problem = std::move(text);
  return false;
}

}  // namespace

std::string Ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<uint32_t> ParseIpv4Address(std::string_view text, std::string* problem) {
  if (text.empty()) {
    Fail(problem, "an empty address");
    return std::nullopt;
  }
  // The colon test comes before the letter test, so "fe80::1" is named as IPv6 and not as a host
  // name.
  if (text.find(':') != std::string_view::npos) {
    Fail(problem, Quoted(text) + " is an IPv6 address; the local TCP service takes IPv4 only");
    return std::nullopt;
  }
  if (text.find_first_of(kBlanks) != std::string_view::npos) {
    Fail(problem, Quoted(text) + " holds a blank; entries are separated by commas");
    return std::nullopt;
  }
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
    Fail(problem,
         Quoted(text) + " is a host name; give its IPv4 address (names are not looked up)");
    return std::nullopt;
  }
  uint32_t address = 0;
  int parts = 0;
  size_t at = 0;
  // Each dot-separated part must read as a number up to 255. "1.2.3" stops after three parts, and
  // "1.2.3.4.5" fails on the fifth. An empty part from "1..2" or from a trailing dot fails in
  // Decimal. Every failure falls through to one message.
  for (;;) {
    const size_t dot = text.find('.', at);
    const std::string_view part =
        text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    const std::optional<uint32_t> octet = Decimal(part, 3);
    if (!octet || *octet > 255 || ++parts > 4)
      break;
    address = address << 8 | *octet;
    if (dot == std::string_view::npos) {
      if (parts == 4)
        return address;
      break;
    }
    at = dot + 1;
  }
  Fail(problem, Quoted(text) +
                    " is no IPv4 address (four numbers 0 to 255 without leading zeros, with dots "
                    "between, such as 192.168.1.20)");
  return std::nullopt;
}

bool Ipv4Block::Overlaps(const Ipv4Block& other) const {
  const uint32_t wider = prefixLength < other.prefixLength ? Mask() : other.Mask();
  return (network & wider) == (other.network & wider);
}

std::string Ipv4Block::Text() const {
  return prefixLength == 32 ? Ipv4Text(network)
                            : Ipv4Text(network) + "/" + std::to_string(prefixLength);
}

std::optional<Ipv4Block> ParseIpv4Block(std::string_view text, std::string* problem) {
  const size_t slash = text.find('/');
  const std::optional<uint32_t> address = ParseIpv4Address(text.substr(0, slash), problem);
  if (!address)
    return std::nullopt;
  Ipv4Block block{*address, 32};
  if (slash == std::string_view::npos)
    return block;
  // Two digits at most and no leading zero: "/032" and a bare "/" are refused.
  const std::optional<uint32_t> prefix = Decimal(text.substr(slash + 1), 2);
  if (!prefix || *prefix > 32) {
    Fail(problem, Quoted(text) + ": the prefix length after \"/\" is a number 0 to 32");
    return std::nullopt;
  }
  block.prefixLength = static_cast<int>(*prefix);
  if ((block.network & ~block.Mask()) != 0) {
    const Ipv4Block network{block.network & block.Mask(), block.prefixLength};
    Fail(problem, Quoted(text) + " has host bits set: the block is written " +
                      Ipv4Text(network.network) + "/" + std::to_string(network.prefixLength) +
                      " (the one address alone is " + Ipv4Text(block.network) + ")");
    return std::nullopt;
  }
  return block;
}

std::optional<PeerAllowList> PeerAllowList::Parse(std::string_view text, std::string* problem) {
  PeerAllowList list;
  if (Trim(text).empty())
    return list;
  size_t at = 0;
  for (;;) {
    // Entries keep their order, and duplicates are not merged. A comma at the end leaves an empty
    // last entry, which is refused just like the gap in "a,,b".
    const size_t comma = text.find(',', at);
    const std::string_view entry = Trim(
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (entry.empty()) {
      Fail(problem, "an empty entry (two commas together, or a comma at an end)");
      return std::nullopt;
    }
    const std::optional<Ipv4Block> block = ParseIpv4Block(entry, problem);
    if (!block)
      return std::nullopt;
    list.blocks_.push_back(*block);
    if (comma == std::string_view::npos)
      return list;
    at = comma + 1;
  }
}

bool PeerAllowList::Allows(uint32_t address) const {
  if (blocks_.empty())
    return true;
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [address](const Ipv4Block& block) { return block.Contains(address); });
}

std::string PeerAllowList::Text() const {
  if (blocks_.empty())
    return "every address";
  std::string text;
  for (const Ipv4Block& block : blocks_)
    text += (text.empty() ? "" : ", ") + block.Text();
  return text;
}

std::vector<Ipv4Block> BlocksOffLoopback(const PeerAllowList& allow) {
  std::vector<Ipv4Block> off;
  for (const Ipv4Block& block : allow.Blocks()) {
    if (!block.Overlaps(kLoopbackBlock))
      off.push_back(block);
  }
  return off;
}

size_t PerAddressCapOf(size_t mostClients) {
  // An integer quarter with a floor of one: 1000 gives 250, 8 gives 2 and 3 gives 1.
  return std::max<size_t>(1, mostClients / 4);
}

ClientCaps ClientCapsFor(uint64_t descriptorLimit) {
  const uint64_t kept = kReservedDescriptors + kMostClosing;
  // 192 descriptors are kept back. A limit of 1024 leaves 832 clients with 208 per address. A
  // limit below 200 clamps to 8 and 2, and the 1048576 ceiling gives 1000 and 250.
  const uint64_t left = descriptorLimit > kept ? descriptorLimit - kept : 0;
  ClientCaps caps;
  caps.mostClients = static_cast<size_t>(
      std::clamp<uint64_t>(left, kFewestClients, static_cast<uint64_t>(kMostClients)));
  caps.mostPerAddress = PerAddressCapOf(caps.mostClients);
  return caps;
}

std::optional<size_t> ClientToClose(const std::vector<ServedClient>& served, uint32_t newcomer,
                                    const ClientCaps& caps) {
  // Of two connections, the one to close first: not busy before busy, then
  // the longer idle, then the older.
  const auto idler = [&served](size_t a, size_t b) {
    if (served[a].busy != served[b].busy)
      return !served[a].busy;
    if (served[a].lastActiveMs != served[b].lastActiveMs)
      return served[a].lastActiveMs < served[b].lastActiveMs;
    return a < b;
  };
  struct Holding {
    size_t count = 0;
    size_t idlest = 0;
  };
  std::map<uint32_t, Holding> holdings;
  // One pass groups the connections by address, counting them and keeping each address's idlest
  // index under the idler order.
  for (size_t i = 0; i < served.size(); ++i) {
    Holding& holding = holdings[served[i].address];
    if (holding.count == 0 || idler(i, holding.idlest))
      holding.idlest = i;
    ++holding.count;
  }
  const auto own = holdings.find(newcomer);
  // The per-address cap is checked first, even while the global cap leaves room: with caps 8 and
  // 2, a third connection from one address costs that address its idlest one.
  if (own != holdings.end() && own->second.count >= caps.mostPerAddress)
    return own->second.idlest;
  // The empty check keeps `most` from staying null when nothing is served and mostClients is 0.
  if (served.size() < caps.mostClients || holdings.empty())
    return std::nullopt;
  const Holding* most = nullptr;
  // Ties on count go to the address whose idlest connection is idler. Because idler ends on the
  // index, the choice never depends on map order.
  for (const auto& [address, holding] : holdings) {
    if (most == nullptr || holding.count > most->count ||
        (holding.count == most->count && idler(holding.idlest, most->idlest)))
      most = &holding;
  }
  return most->idlest;
}

AccessReports::AccessReports(const platform::Clock& clock, Sink sink)
    : LimitedLines(
          clock,
          [](int count) {
            // Builds the summary line from the count left out: 3 gives "local TCP service: 3 more
            // refused or closed connections...".
            return "local TCP service: " + std::to_string(count) +
                   " more refused or closed connections in the last minute were not reported "
                   "one by one";
          },
          std::move(sink)) {}

}  // namespace tessar
