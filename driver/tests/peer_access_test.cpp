// Who may use the local TCP service, as tables: the allow list's entries, the
// caps a descriptor limit gives, the connection closed to make room, the
// rate of the report lines, and TcpAddress and TcpAllow read from tessard.ini.
#include "netlink/peer_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/configuration.h"
#include "test_support.h"

namespace tessar {
namespace {

// Tests the peer-access rules of the local TCP service with tables of cases, each test standing
// alone except for the report limiter, whose clock and collected lines carry over from step to
// step. Addresses travel as uint32 values built by Address, which puts the first octet in the top
// byte, so Address(10, 0, 0, 1) is 0x0A000001. Address does not check that each octet is below
// 256. Allow lists made by Parse feed the matching and loopback checks, and the configuration test
// reads them back through the same Text form.
constexpr uint32_t Address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(PeerAllowList, ReadsAddressesAndBlocksAndNamesWhatIsWrong) {
  const struct {
    const char* text;
    const char* entries;  // the list as it reads back; nullptr: refused
    const char* problem;  // a part of the reason when refused
  } cases[] = {
      {"", "every address", nullptr},
      {"  \t ", "every address", nullptr},
      {"127.0.0.1", "127.0.0.1", nullptr},
      {" 10.0.0.0/24 ,192.168.1.20, 172.16.0.0/12 ", "10.0.0.0/24, 192.168.1.20, 172.16.0.0/12",
       nullptr},
      {"0.0.0.0/0", "0.0.0.0/0", nullptr},
      {"10.1.2.3/32", "10.1.2.3", nullptr},
      {"255.255.255.255", "255.255.255.255", nullptr},
      {"10.0.0.5/24", nullptr, "has host bits set: the block is written 10.0.0.0/24"},
      {"10.0.0.1/0", nullptr, "the block is written 0.0.0.0/0"},
      {"192.168.1.129/25", nullptr, "the block is written 192.168.1.128/25"},
      {"10.0.0.0/33", nullptr, "prefix length after \"/\" is a number 0 to 32"},
      {"10.0.0.0/", nullptr, "prefix length"},
      {"10.0.0.0/024", nullptr, "prefix length"},
      {"10.0.0.0/-1", nullptr, "prefix length"},
      {"::1", nullptr, "is an IPv6 address"},
      {"127.0.0.1, fe80::1/64", nullptr, "\"fe80::1\" is an IPv6 address"},
      {"::ffff:10.0.0.1", nullptr, "IPv6"},
      {"localhost", nullptr, "is a host name"},
      {"peer.example.org", nullptr, "is a host name"},
      {"10.0.0.1,,10.0.0.2", nullptr, "an empty entry"},
      {"10.0.0.1,", nullptr, "an empty entry"},
      {",10.0.0.1", nullptr, "an empty entry"},
      {"10.0.0.1 10.0.0.2", nullptr, "holds a blank; entries are separated by commas"},
      {"256.0.0.1", nullptr, "is no IPv4 address"},
      {"10.0.0", nullptr, "is no IPv4 address"},
      {"10.0.0.1.5", nullptr, "is no IPv4 address"},
      {"10..0.1", nullptr, "is no IPv4 address"},
      {"010.0.0.1", nullptr, "without leading zeros"},
      {"10.0.0.1000", nullptr, "is no IPv4 address"},
      {"-1.0.0.0", nullptr, "is no IPv4 address"},
      {"10.0.0.1;", nullptr, "is no IPv4 address"},
  };
  for (const auto& c : cases) {
    std::string problem;
    const std::optional<PeerAllowList> list = PeerAllowList::Parse(c.text, &problem);
    if (c.entries != nullptr) {
      ASSERT_TRUE(list.has_value()) << c.text << ": " << problem;
      EXPECT_EQ(list->Text(), c.entries) << c.text;
    } else {
      EXPECT_FALSE(list.has_value()) << c.text << " reads as " << list->Text();
      // The problem is matched as a fragment, not compared whole, so the wording around the tested
      // part may change without touching the table.
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
    }
  }
}

TEST(PeerAllowList, AllowsWhatItsBlocksHold) {
  std::string problem;
  const auto list = PeerAllowList::Parse("127.0.0.1, 10.0.0.0/24, 172.16.0.0/12", &problem);
  ASSERT_TRUE(list) << problem;
  const struct {
    uint32_t address;
    bool allowed;
  } cases[] = {
      {Address(127, 0, 0, 1), true},   {Address(127, 0, 0, 2), false},
      {Address(10, 0, 0, 0), true},    {Address(10, 0, 0, 255), true},
      {Address(10, 0, 1, 0), false},   {Address(9, 255, 255, 255), false},
      {Address(172, 16, 0, 1), true},  {Address(172, 31, 255, 255), true},
      {Address(172, 32, 0, 0), false}, {Address(192, 168, 1, 1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list->Allows(c.address), c.allowed) << Ipv4Text(c.address);
  // A default-constructed list is empty and, like empty text, allows every address.
  EXPECT_TRUE(PeerAllowList().Allows(Address(203, 0, 113, 9))) << "empty: every address";
  const auto everyone = PeerAllowList::Parse("0.0.0.0/0", &problem);
  ASSERT_TRUE(everyone);
  EXPECT_TRUE(everyone->Allows(Address(255, 255, 255, 255)));
  EXPECT_TRUE(everyone->Allows(0));
}

TEST(PeerAllowList, EntriesOffLoopbackAreThoseAListenerOnLoopbackNeverHears) {
  std::string problem;
  const auto list = PeerAllowList::Parse(
      "127.0.0.1, 127.5.0.0/16, 10.0.0.0/24, 0.0.0.0/0, 126.0.0.0/7, 128.0.0.1", &problem);
  ASSERT_TRUE(list) << problem;
  std::string off;
  for (const Ipv4Block& block : BlocksOffLoopback(*list))
    off += block.Text() + " ";
  EXPECT_EQ(off, "10.0.0.0/24 128.0.0.1 ");
}

// The table shows the rule: 192 descriptors are held back, clients are capped at 1000 and floored
// at 8, and each address gets a quarter of that. So 1192 gives 1000, 1191 gives 999 and 249, 1024
// gives 832 and 208, and both 200 and a limit of 0 fall to the floor of 8 and 2.
TEST(ClientCaps, FollowTheDescriptorLimitWithAReserve) {
  const struct {
    uint64_t limit;
    size_t most;
    size_t perAddress;
  } cases[] = {
      {1048576, 1000, 250}, {4096, 1000, 250}, {1192, 1000, 250}, {1191, 999, 249},
      {1024, 832, 208},     {256, 64, 16},     {200, 8, 2},       {0, 8, 2},
  };
  for (const auto& c : cases) {
    const ClientCaps caps = ClientCapsFor(c.limit);
    EXPECT_EQ(caps.mostClients, c.most) << c.limit;
    EXPECT_EQ(caps.mostPerAddress, c.perAddress) << c.limit;
  }
  // Below 4 clients a quarter would round down to 0, so the per-address cap stays at least 1.
  EXPECT_EQ(PerAddressCapOf(1), 1u);
  EXPECT_EQ(PerAddressCapOf(3), 1u);
}

// Rows hold address, a number and an optional busy flag, and the expected indices show the lower
// number marks the idler connection. A newcomer whose own address is at its cap makes that address
// give up its idlest connection that is not busy, or its idlest if all are busy. Otherwise, with
// every slot full, the address holding the most gives way, and a tie goes to the address holding
// the idler connection. nullopt means nothing is closed.
TEST(ClientToClose, TheNewcomersOwnAddressOrTheOneHoldingTheMostGivesUpItsIdlestConnection) {
  constexpr uint32_t a = Address(10, 0, 0, 1);
  constexpr uint32_t b = Address(10, 0, 0, 2);
  constexpr uint32_t c = Address(10, 0, 0, 3);
  constexpr uint32_t fresh = Address(10, 0, 0, 9);
  // Total cap 6 and per-address cap 3 are set directly, not from a descriptor limit, so each row
  // stays short.
  const ClientCaps caps{6, 3};
  const struct {
    const char* name;
    std::vector<ServedClient> served;
    uint32_t newcomer;
    std::optional<size_t> closed;
  } cases[] = {
      {"room for everyone", {{a, 5}, {b, 1}}, fresh, std::nullopt},
      {"nobody served yet", {}, fresh, std::nullopt},
      {"an address below its cap comes in", {{a, 5}, {a, 1}}, a, std::nullopt},
      {"at its own cap: its idlest goes", {{b, 1}, {a, 7}, {a, 3}, {a, 5}}, a, 2},
      {"at its own cap: a busy one stays though idler", {{a, 1, true}, {a, 9}, {a, 4}}, a, 2},
      {"at its own cap, all busy: the idlest goes",
       {{a, 8, true}, {a, 2, true}, {a, 5, true}},
       a,
       1},
      {"global cap: the address holding the most gives way",
       {{c, 0}, {a, 9}, {a, 4}, {a, 6}, {b, 1}, {b, 2}},
       fresh,
       2},
      {"global cap: the quiet peer, idlest of all, holds one and stays",
       {{c, 0}, {b, 50}, {b, 40}, {a, 90}, {a, 80}, {a, 70}},
       fresh,
       5},
      {"global cap, a tie: the address with the idler connection gives way",
       {{a, 10}, {a, 11}, {a, 12}, {b, 13}, {b, 3}, {b, 14}},
       fresh,
       4},
      {"global cap, newcomer's address below its cap, holding the most",
       {{a, 10}, {a, 11}, {b, 3}, {c, 12}, {Address(10, 0, 0, 4), 1}, {Address(10, 0, 0, 5), 2}},
       a,
       0},
  };
  for (const auto& t : cases)
    EXPECT_EQ(ClientToClose(t.served, t.newcomer, caps), t.closed) << t.name;
}

TEST(AccessReports, AFewLinesAMinuteThenTheCountOfTheRest) {
  platform::ManualClock clock(0);
  std::vector<std::string> lines;
  AccessReports reports(
      clock, [&](platform::Severity, const std::string& text) { lines.push_back(text); });
  // 100 reports spaced 100 clock units apart span 10 seconds, well inside one minute.
  for (int i = 0; i < 100; ++i) {
    reports.Report(platform::Severity::kWarning, "refused " + std::to_string(i));
    clock.Advance(100);
  }
  // Only the first kMostLinesPerMinute reports pass through; the last being "refused 5" means the
  // constant is 6 here.
  ASSERT_EQ(lines.size(), size_t{AccessReports::kMostLinesPerMinute});
  EXPECT_EQ(lines.back(), "refused 5");
  // Flushing inside the minute writes nothing; the count of held-back reports waits for the minute
  // to end.
  reports.Flush();
  EXPECT_EQ(lines.size(), size_t{AccessReports::kMostLinesPerMinute}) << "the minute is not over";
  clock.Advance(60 * 1000);
  reports.Flush();
  ASSERT_EQ(lines.size(), size_t{AccessReports::kMostLinesPerMinute} + 1);
  // 94 is the 100 reports less the 6 written one by one.
  EXPECT_EQ(lines.back(),
            "local TCP service: 94 more refused or closed connections in the last minute were not "
            "reported one by one");
  // The held-back count is cleared once it has been written, so a second Flush adds no line.
  reports.Flush();
  EXPECT_EQ(lines.size(), size_t{AccessReports::kMostLinesPerMinute} + 1) << "said once";
  // Once the minute has passed, a report is written at once again.
  reports.Report(platform::Severity::kWarning, "refused again");
  EXPECT_EQ(lines.back(), "refused again") << "a new minute";
}

TEST(ServiceAccessConfiguration, TcpAddressAndTcpAllowReadOrKeepTheServiceClosed) {
  const struct {
    const char* lines;
    const char* address;
    const char* allow;
    const char* problem;  // a part of it; "" when there is none
    const char* warning;  // likewise
  } cases[] = {
      {"", "0.0.0.0", "every address", "", ""},
      {"TcpAddress=\nTcpAllow=\n", "0.0.0.0", "every address", "", ""},
      {"TcpAddress=127.0.0.1\n", "127.0.0.1", "every address", "", ""},
      {"TcpAddress=192.168.1.5\nTcpAllow=192.168.1.20, 10.0.0.0/8\n", "192.168.1.5",
       "192.168.1.20, 10.0.0.0/8", "", ""},
      {"TcpAllow=10.0.0.5/24\n", "0.0.0.0", "every address",
       "TcpAllow \"10.0.0.5/24\" in tessard.ini: \"10.0.0.5/24\" has host bits set: the block is "
       "written 10.0.0.0/24",
       ""},
      {"TcpAddress=localhost\nTcpAllow=127.0.0.1\n", "0.0.0.0", "every address",
       "TcpAddress \"localhost\" in tessard.ini: \"localhost\" is a host name", ""},
      {"TcpAddress=::\n", "0.0.0.0", "every address", "is an IPv6 address", ""},
      {"TcpAllow=peer.example.org\n", "0.0.0.0", "every address", "is a host name", ""},
      {"TcpAddress=127.0.0.1\nTcpAllow=127.0.0.1, 10.0.0.0/24, 192.168.1.20\n", "127.0.0.1",
       "127.0.0.1, 10.0.0.0/24, 192.168.1.20", "",
       "TcpAddress 127.0.0.1 in tessard.ini is a loopback address, which only this computer "
       "reaches, but TcpAllow names 10.0.0.0/24, 192.168.1.20: no connection from there can ever "
       "be served"},
      {"TcpAddress=127.0.0.1\nTcpAllow=127.0.0.0/8\n", "127.0.0.1", "127.0.0.0/8", "", ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // Each row rewrites the same file under a [main] section, so no key carries over from an
    // earlier row.
    dir.Write("tessard.ini", std::string("[main]\n") + c.lines);
    const DriverConfiguration read = ReadConfiguration(dir.File("tessard.ini"));
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(read.tcpAddress, c.address);
    EXPECT_EQ(read.tcpAllow.Text(), c.allow);
    // An empty expectation demands an empty message. Otherwise the problem is matched by fragment,
    // while the warning must match in full.
    if (*c.problem == '\0')
      EXPECT_EQ(read.tcpProblem, "");
    else
      EXPECT_NE(read.tcpProblem.find(c.problem), std::string::npos) << read.tcpProblem;
    if (*c.warning == '\0')
      EXPECT_EQ(read.tcpWarning, "");
    else
      EXPECT_EQ(read.tcpWarning, c.warning);
  }
}

}  // namespace
}  // namespace tessar
