// The server link's cost against a prompt simulator on loopback, with the real
// timings: how fast the send ring empties, what a step costs beyond its 30 ms
// pause, and the session thread's CPU while idle and online (keep-alive tests
// every 500 ms). Prints figures; asserts none.
//   server_link_bench [--packets N] [--idle-seconds S]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "netlink/Unit7.h"
#include "server_simulator.h"

namespace {

using namespace tessar;
using SteadyClock = std::chrono::steady_clock;

// A session window that drops every log line and indicator step, so the measured figures include
// no display work.
class NullWindow : public SessionWindow {
 public:
  void WriteLogLine(const std::string&) override {}
  void AdvanceServerIndicator() override {}
};

// Polls the condition once a millisecond until it holds or the deadline passes, and returns
// whether it held; timings taken through it can run up to about 1 ms late.
bool WaitFor(const std::function<bool()>& condition, int seconds) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int packets = 400;
  double idleSeconds = 5;
  // Anything but kRun is the exit code to return at once, so help output and bad option values end
  // the bench before the simulator starts.
  const int parsed = bench::ParseOptions(
      argc, argv, "server_link_bench",
      "The session thread against the message-server simulator on loopback: packets per\n"
      "second, the cost of a step, the CPU while idle and online.",
      {{"--packets", "N", "packets posted at once (default 400)", "a number 1-400",
        bench::IntegerInto(packets, 1, 400)},
       {"--idle-seconds", "S", "how long the idle session is measured (default 5)",
        "a number of seconds 0.1-86400", bench::SecondsInto(idleSeconds, 0.1, 86400)}});
  if (parsed != bench::kRun)
    return parsed;

  tools::ServerSimulator sim;
  std::string error;
  // The port written to the ini below is read back from sim.Port(), not taken from the 0 passed
  // here.
  if (!sim.Start(0, &error)) {
    std::fprintf(stderr, "server_link_bench: %s\n", error.c_str());
    return 1;
  }
  const bench::TemporaryDirectory directory(std::filesystem::temp_directory_path(), "tessar-bench");
  if (!directory.Made()) {
    std::perror("server_link_bench: a temporary directory");
    return 1;
  }
  const std::filesystem::path home = directory.Path();
  // The session reads this ini from its start directory, so the file has to exist before the
  // session is made.
  std::ofstream(home / "tessard.ini") << "[ServerHost]\nPort=" << sim.Port() << "\n";

  DriverState state;
  NullWindow window;
  cl::Options options;
  options.startDirectory = home.string();
  auto session = std::make_unique<cl>(state, window, platform::SystemClock(), options);
  session->Start();
  // Up to 10 s for the session to be online and for the simulator to have received at least four
  // packets.
  if (!WaitFor([&] { return session->Online() && sim.Packets().size() >= 4; }, 10)) {
    std::fprintf(stderr, "server_link_bench: the session did not come online\n");
    return 1;
  }
  // Let the hello exchange finish before timing.
  WaitFor([&] { return session->QueuedPackets() == 0 && sim.AnswersSent() >= 4; }, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Packets received before timing are counted here, so that the figures below cover only what was
  // posted from here on.
  const size_t before = sim.Packets().size();
  const auto start = SteadyClock::now();
  // Each event carries 27 copies of i's low byte: packet 300 carries 44, since 300 wraps modulo
  // 256.
  for (int i = 0; i < packets; ++i)
    session->PostPacket(CMD_EVENT, Bytes(27, static_cast<uint8_t>(i)));
  auto events = [&] {
    size_t count = 0;
    for (const auto& packet : sim.Packets())
      count += packet.code == CMD_EVENT;
    return count;
  };
  // The simulator's whole packet list is rescanned on each poll, for up to 60 s.
  if (!WaitFor([&] { return events() >= static_cast<size_t>(packets); }, 60)) {
    std::fprintf(stderr, "server_link_bench: only %zu of %d packets arrived\n", events(), packets);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // For example, 400 packets in 13.2 s gives 33 ms per step.
  const double perStepMs = seconds * 1000.0 / packets;
  // Every packet received since the start that is not one of the posted events is counted as a
  // keep-alive test.
  const size_t tests = sim.Packets().size() - before - static_cast<size_t>(packets);

  // Idle and online: only keep-alive tests go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // CPU share is this thread time divided by wall time: 0.01 s over 5 s prints 0.200%.
  const double cpuStart = session->ThreadCpuSeconds();
  const auto idleStart = SteadyClock::now();
  const size_t packetsBeforeIdle = sim.Packets().size();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleWall = std::chrono::duration<double>(SteadyClock::now() - idleStart).count();
  const double idleCpu = session->ThreadCpuSeconds() - cpuStart;
  // All packets received while idle are counted as keep-alive tests.
  const size_t keepAlives = sim.Packets().size() - packetsBeforeIdle;

  std::printf("server link, %d packets posted at once to a prompt simulator on loopback:\n",
              packets);
  std::printf("  %.1f packets per second (%.3f s; %zu keep-alive tests in between)\n",
              packets / seconds, seconds, tests);
  // A default-constructed SessionTimings supplies the pause that the per-step cost is compared
  // with.
  std::printf("  %.2f ms per step, %.2f ms beyond the %u ms pause\n", perStepMs,
              perStepMs - SessionTimings{}.pauseMs, SessionTimings{}.pauseMs);
  std::printf(
      "idle and online for %.1f s: %zu keep-alive tests, session thread CPU %.3f%% of "
      "one core (target under 0.5%%)\n",
      idleWall, keepAlives, 100.0 * idleCpu / idleWall);
  std::printf("simulator violations: %zu\n", sim.Violations().size());
  // The session is destroyed before the simulator stops.
  session.reset();
  sim.Stop();
  // Only simulator violations fail the run; slow figures never change the exit code.
  return sim.Violations().empty() ? 0 : 1;
}
