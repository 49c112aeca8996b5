// A backlog of events waiting in the delivery journal, and what it costs:
//  1. the session's own step rate: packets posted at once to the real session
//     thread against the message-server simulator on loopback, with the real
//     timings (as server_link_bench measures it);
//  2. the drain: N events made while the server is away (N zone messages,
//     each one event, accepted, made durable and decoded by the real event
//     conversion), then the same session comes online and the 200 ms decoding
//     tick posts them at the session's pace until the server has confirmed
//     every one; events per second, beside the step rate;
//  3. the start with a journal of M outstanding events (the file as the
//     backlog left it, then the compacted file the start writes), and what
//     ReadJournal alone takes of it;
//  4. one compaction of the journal with M outstanding events.
// Prints figures; asserts none.
//   backlog_bench [--events N] [--replay-events M] [--step-packets P] [--dir PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "conversion/decoding_cycle.h"
#include "conversion/message_decoding.h"
#include "netlink/Unit7.h"
#include "server_simulator.h"

namespace {

using namespace tessar;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kTickMs = 200;
// Messages accepted between two decoding ticks while the backlog is built:
// well inside the journal's limit of undecoded messages.
constexpr size_t kBuildBatch = 5000;
constexpr int kDevices = 4096;

double Seconds(SteadyClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

double Ms(SteadyClock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class NullSessionWindow : public SessionWindow {
 public:
  void WriteLogLine(const std::string&) override {}
  void AdvanceServerIndicator() override {}
};

class PrintingConversionWindow : public ConversionWindow {
 public:
  void SetElapsedText(const std::string&) override {}
  void ReportError(const std::string& text) override {
    std::fprintf(stderr, "backlog_bench: %s\n", text.c_str());
  }
};

// Zone message `i`: device i mod 4096 (type 2, subaddress 0) with zone 1 set
// on even rounds over the devices and clear on odd ones, so that every
// message changes its zone record and makes exactly one event.
stru_arb ZoneMessage(size_t i) {
  const int device = static_cast<int>(i % kDevices);
  const bool zoneOne = (i / kDevices) % 2 == 0;
  stru_arb message(kReceiverMessageSize, 0);
  uint8_t* body = message.data() + kBodyOffset;
  body[2] = static_cast<uint8_t>(device >> 4);
  body[3] = static_cast<uint8_t>(((device & 0x0F) << 4) | 2);
  body[12] = zoneOne ? 1 : 0;
  return message;
}

size_t CountEvents(const tools::ServerSimulator& server) {
  size_t count = 0;
  for (const int32_t code : server.Codes())
    count += code == CMD_EVENT ? 1 : 0;
  return count;
}

// A home with tessard.ini naming the simulator's port, for the session.
void WriteIni(const std::string& home, uint16_t port) {
  std::ofstream(home + "/tessard.ini")
      << "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << port << "\r\n";
}

// Starts a session thread in `home` and waits until it is online and its
// hello exchange is over.
std::unique_ptr<cl> StartSession(DriverState& state, SessionWindow& window, const std::string& home,
                                 const tools::ServerSimulator& server, cl::Options options) {
  options.startDirectory = home;
  auto session = std::make_unique<cl>(state, window, platform::SystemClock(), options);
  session->Start();
  if (!WaitFor([&] { return session->Online() && server.Packets().size() >= cl::kHelloPackets; },
               10) ||
      !WaitFor([&] { return session->QueuedPackets() == 0 && server.AnswersSent() >= 4; }, 10))
    return nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return session;
}

// 1. Packets per second of the session alone: `packets` posted at once.
double StepRate(const std::string& parent, int packets) {
  bench::TemporaryDirectory home(parent, "backlog-bench-steps");
  tools::ServerSimulator server;
  std::string error;
  if (!home.Made() || !server.Start(0, &error)) {
    std::fprintf(stderr, "backlog_bench: %s\n", error.c_str());
    return 0;
  }
  WriteIni(home.Path(), server.Port());
  DriverState state;
  NullSessionWindow window;
  auto session = StartSession(state, window, home.Path(), server, {});
  if (!session) {
    std::fprintf(stderr, "backlog_bench: the session did not come online\n");
    return 0;
  }
  const auto start = SteadyClock::now();
  for (int i = 0; i < packets; ++i)
    session->PostPacket(CMD_EVENT, Bytes(27, static_cast<uint8_t>(i)));
  if (!WaitFor([&] { return CountEvents(server) >= static_cast<size_t>(packets); }, 120)) {
    std::fprintf(stderr, "backlog_bench: only %zu of %d packets arrived\n", CountEvents(server),
                 packets);
    return 0;
  }
  const double seconds = Seconds(SteadyClock::now() - start);
  session.reset();
  server.Stop();
  return packets / seconds;
}

// The event conversion in `home` with its own session link, as the driver
// builds it.
struct Conversion {
  explicit Conversion(const std::string& home)
      : conversion(state, link, window, platform::SystemClock(), SettingsFor(home)) {}
  static ConversionSettings SettingsFor(const std::string& home) {
    ConversionSettings settings;
    settings.zoneFile = home + "/sost.mem";
    settings.spoolPrefix = home + "/";
    return settings;
  }
  DriverState state;
  SessionLink link;
  PrintingConversionWindow window;
  EventConversion conversion;
};

// Accepts `count` zone messages (from `first` on) with the link offline, each
// batch made durable and then decoded by a tick: `count` outstanding events.
bool BuildBacklog(EventConversion& conversion, size_t first, size_t count) {
  for (size_t done = 0; done < count;) {
    const size_t batch = std::min(kBuildBatch, count - done);
    uint64_t last = 0;
    for (size_t i = 0; i < batch; ++i) {
      const stru_arb message = ZoneMessage(first + done + i);
      const DeliveryJournal::Ticket ticket = conversion.PutMessage(
          kSourceTcpService, message.data(), static_cast<int32_t>(message.size()));
      if (!ticket.accepted())
        return false;
      last = ticket.lsn;
    }
    if (!conversion.WaitDurable(last, nullptr))
      return false;
    conversion.Timer1Timer();
    done += batch;
  }
  // The last decodings are durable by the next tick's sync.
  conversion.Timer1Timer();
  return true;
}

struct DrainResult {
  bool ok = false;
  size_t events = 0;
  size_t delivered = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(events) / seconds : 0; }
};

// 2. N events outstanding, then online: how fast the backlog empties.
DrainResult Drain(const std::string& parent, size_t events) {
  DrainResult result;
  bench::TemporaryDirectory home(parent, "backlog-bench-drain");
  tools::ServerSimulator server;
  std::string error;
  if (!home.Made() || !server.Start(0, &error)) {
    std::fprintf(stderr, "backlog_bench: %s\n", error.c_str());
    return result;
  }
  WriteIni(home.Path(), server.Port());
  Conversion built(home.Path());
  built.conversion.Open();
  if (!BuildBacklog(built.conversion, 0, events) ||
      built.conversion.Journal().Outstanding() != events) {
    std::fprintf(stderr, "backlog_bench: the backlog holds %zu events, not %zu\n",
                 built.conversion.Journal().Outstanding(), events);
    return result;
  }
  result.events = events;

  NullSessionWindow window;
  cl::Options options;
  options.onConfirmed = [&](uint64_t sequence) { built.conversion.OnConfirmed(sequence); };
  options.onAbandoned = [&](uint64_t sequence) { built.conversion.OnAbandoned(sequence); };
  auto session = StartSession(built.state, window, home.Path(), server, options);
  if (!session) {
    std::fprintf(stderr, "backlog_bench: the session did not come online\n");
    return result;
  }
  built.link.Attach(session.get());
  // The decoding tick at its own pace posts the backlog while online.
  const auto start = SteadyClock::now();
  auto next = start;
  const double limit = 10.0 + static_cast<double>(events) / 5.0;
  while (built.conversion.Journal().Outstanding() > 0 &&
         Seconds(SteadyClock::now() - start) < limit) {
    built.conversion.Timer1Timer();
    next += std::chrono::milliseconds(kTickMs);
    while (SteadyClock::now() < next && built.conversion.Journal().Outstanding() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.seconds = Seconds(SteadyClock::now() - start);
  result.delivered = CountEvents(server);
  result.ok = built.conversion.Journal().Outstanding() == 0;
  built.link.Attach(nullptr);
  session.reset();
  built.conversion.Stop();
  server.Stop();
  return result;
}

struct ReplayResult {
  bool ok = false;
  uint64_t backlogBytes = 0;
  double readJournalMs = 0;
  double firstStartMs = 0;
  uint64_t compactedBytes = 0;
  double compactedStartMs = 0;
  double compactionMs = 0;
  size_t outstanding = 0;
};

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// 3. and 4. The start with M outstanding events, and one compaction.
ReplayResult Replay(const std::string& parent, size_t events) {
  ReplayResult result;
  bench::TemporaryDirectory home(parent, "backlog-bench-replay");
  if (!home.Made())
    return result;
  const std::string journalPath = home.Prefix() + DeliveryJournal::kFileName;
  {
    Conversion built(home.Path());
    built.conversion.Open();
    if (!BuildBacklog(built.conversion, 0, events))
      return result;
    built.conversion.Stop();
  }
  result.backlogBytes = FileSize(journalPath);
  {
    std::ifstream in(journalPath, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto start = SteadyClock::now();
    const JournalContents contents = ReadJournal(bytes.data(), bytes.size());
    result.readJournalMs = Ms(SteadyClock::now() - start);
    result.outstanding = contents.unconfirmed.size();
  }
  {
    // The first start after the backlog: replay, repair, compact, list the spool.
    Conversion restarted(home.Path());
    const auto start = SteadyClock::now();
    restarted.conversion.Open();
    result.firstStartMs = Ms(SteadyClock::now() - start);
    if (restarted.conversion.Journal().Outstanding() != events)
      return result;
    restarted.conversion.Stop();
  }
  result.compactedBytes = FileSize(journalPath);
  Conversion again(home.Path());
  const auto start = SteadyClock::now();
  again.conversion.Open();
  result.compactedStartMs = Ms(SteadyClock::now() - start);
  // One compaction on its own, the zone-state file already durable.
  const auto compacting = SteadyClock::now();
  const bool compacted = again.conversion.Journal().Compact([] { return true; });
  result.compactionMs = Ms(SteadyClock::now() - compacting);
  result.ok = compacted && again.conversion.Journal().Outstanding() == events &&
              result.outstanding == events;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 10000;
  int replayEvents = 100000;
  int stepPackets = 400;
  std::string parent = std::filesystem::temp_directory_path().string();
  const int parsed = bench::ParseOptions(
      argc, argv, "backlog_bench",
      "A backlog of events in the delivery journal: the session's step rate, how fast the\n"
      "backlog drains through the real session, the start with a large journal, one\n"
      "compaction.",
      {{"--events", "N", "events of the backlog that drains (default 10000)", "a number 1-1000000",
        bench::IntegerInto(events, 1, 1000000)},
       {"--replay-events", "M", "outstanding events of the journal started from (default 100000)",
        "a number 1-1000000", bench::IntegerInto(replayEvents, 1, 1000000)},
       {"--step-packets", "P", "packets posted at once to time the session's steps (default 400)",
        "a number 1-400", bench::IntegerInto(stepPackets, 1, static_cast<int>(cl::kProducerSlots))},
       {"--dir", "PATH", "where the new directories are made (default the temporary directory)",
        "a directory", bench::TextInto(parent)}});
  if (parsed != bench::kRun)
    return parsed;
  std::printf("journal and zone-state file in new directories under %s (%s)\n", parent.c_str(),
              bench::FileSystemOf(parent).c_str());

  const double steps = StepRate(parent, stepPackets);
  if (steps <= 0)
    return 1;
  std::printf(
      "session step rate: %d packets posted at once to the simulator on loopback, real "
      "timings: %.1f packets/s\n",
      stepPackets, steps);

  const DrainResult drain = Drain(parent, static_cast<size_t>(events));
  if (drain.events == 0)
    return 1;
  std::printf(
      "backlog drain: %zu events outstanding, decoding tick every %u ms (window %zu): "
      "%zu CMD_EVENT received, all confirmed %s, in %.1f s = %.1f events/s, %.1f%% of the step "
      "rate (goal >= 90%%)\n",
      drain.events, kTickMs, EventConversion::kPostWindow, drain.delivered, drain.ok ? "yes" : "NO",
      drain.seconds, drain.Rate(), 100.0 * drain.Rate() / steps);

  const ReplayResult replay = Replay(parent, static_cast<size_t>(replayEvents));
  std::printf(
      "start with %d outstanding events: journal as the backlog left it %.1f MB, ReadJournal "
      "%.1f ms, the whole start (replay, repair, compaction) %.1f ms; from the compacted file "
      "(%.1f MB) %.1f ms\n",
      replayEvents, static_cast<double>(replay.backlogBytes) / 1e6, replay.readJournalMs,
      replay.firstStartMs, static_cast<double>(replay.compactedBytes) / 1e6,
      replay.compactedStartMs);
  std::printf("one compaction with %d outstanding events: %.1f ms\n", replayEvents,
              replay.compactionMs);
  return drain.ok && replay.ok ? 0 : 1;
}
