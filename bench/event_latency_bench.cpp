// End-to-end latency of one alarm: the real tessard (offscreen) in a home of
// its own, with the real libzntlink.so, the receiver simulator on a
// pseudo-terminal and the message-server simulator on loopback, both in this
// process. Messages are stored at the receiver one at a time, each a new
// transmitter (device N, zone 3 in alarm, so exactly one CMD_EVENT each); the
// time from storing a message to the server receiving its CMD_EVENT is
// measured. A pause of 0-499 ms (fixed pseudo-random sequence) before each
// message spreads the stores over every phase of the driver's timers. It runs
// twice: once without a metrics port, and once with the metrics endpoint
// scraped ten times a second all along, to show what scraping costs the
// alarm's road. The road includes the journal: a message the library hands
// over is stored and synced before the driver goes on.
//
// Last, that sync on its own: the window between the library handing a
// message over and the message being durable, a stretch in which a stalled
// disk would hold the driver before the library's next poll acknowledges the
// message to the receiver. One 23-byte message is recorded and waited for,
// --durable-samples times, in a journal on the same file system as the
// driver's home. Prints figures; asserts none.
//
// With --backlog N, the run without a metrics port ends with a backlog: N
// messages stored at the receiver at once, and the time until the server has
// received all N CMD_EVENTs. The receiver simulator counts the library's
// clock requests (one each poll cycle) meanwhile, so the drain rate is shown
// against the library's own pace of one message per poll cycle at most.
//   event_latency_bench [--messages N] [--backlog N] [--durable-samples N]
//                       [--driver PATH] [--library PATH]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "bench_support.h"
#include "conversion/delivery_journal.h"
#include "conversion/records.h"
#include "driver_process.h"
#include "metrics/metrics_page.h"
#include "netlink/packets.h"
#include "platform/tcp.h"
#include "pty_receiver.h"
#include "receiver_simulator.h"
#include "server_simulator.h"

namespace {

namespace fs = std::filesystem;
using namespace tessar;
using SteadyClock = std::chrono::steady_clock;
using tools::ReceiverSimulator;
using tools::ServerSimulator;

constexpr int kFirstDevice = 100;
constexpr uint32_t kEventWaitMs = 5000;
constexpr int kScrapesPerSecond = 10;

// A kind-3 message from `device`, type 2 (zones), zone 3 in alarm.
std::array<uint8_t, 13> Zone3Alarm(int device) {
  constexpr int kZoneType = 2;
  std::array<uint8_t, 13> body{};
  body[2] = static_cast<uint8_t>(device >> 4);
  body[3] = static_cast<uint8_t>((device & 0x0F) << 4 | kZoneType);
  body[12] = 1 << 2;  // zone 3: bit 2 of the last matrix byte
  return body;
}

std::vector<EventRecord> Events(const ServerSimulator& server) {
  std::vector<EventRecord> events;
  for (const auto& packet : server.Packets()) {
    if (packet.code != CMD_EVENT || packet.payload.size() != sizeof(EventRecord))
      continue;
    EventRecord record;
    std::memcpy(&record, packet.payload.data(), sizeof record);
    events.push_back(record);
  }
  return events;
}

size_t CountEvents(const ServerSimulator& server) {
  size_t n = 0;
  for (int32_t code : server.Codes())
    n += code == CMD_EVENT ? 1 : 0;
  return n;
}

// The driver as a child process in `home`, standard output and error in
// tessard.log there.
void PrintLog(const fs::path& home) {
  std::ifstream in(home / "tessard.log");
  std::fprintf(
      stderr, "--- tessard.log\n%s",
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
}

double Milliseconds(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

using bench::Percentile;

// A free loopback port at the moment.
uint16_t FreePort() {
  platform::TcpListener probe;
  std::string error;
  return probe.Listen("127.0.0.1", 0, &error) ? probe.Port() : 0;
}

// Scrapes the metrics endpoint kScrapesPerSecond times a second until stopped.
class Scraper {
 public:
  explicit Scraper(uint16_t port)
      : thread_([this, port] {
          auto next = SteadyClock::now();
          while (!stop_) {
            const auto start = SteadyClock::now();
            const FetchResult fetched = FetchMetrics("127.0.0.1", port, 2000);
            const double ms = Milliseconds(SteadyClock::now() - start);
            if (fetched.ok && MetricsPage::Parse(fetched.body).Value("tessard_server_online")) {
              ++answered_;
              slowestMs_ = std::max(slowestMs_, ms);
            } else {
              ++failed_;
            }
            next += std::chrono::milliseconds(1000 / kScrapesPerSecond);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Scraper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  int Answered() const { return answered_; }
  int Failed() const { return failed_; }
  double SlowestMs() const { return slowestMs_; }

 private:
  std::atomic<bool> stop_{false};
  int answered_ = 0;
  int failed_ = 0;
  double slowestMs_ = 0;
  std::thread thread_;
};

struct PhaseResult {
  bool ok = false;
  double medianMs = 0;
  double p95Ms = 0;
};

// Stores `count` messages at once and waits for all their CMD_EVENTs. False
// when they did not all arrive in time.
bool DrainBacklog(int count, int firstDevice, ReceiverSimulator& receiver,
                  const ServerSimulator& server) {
  const size_t before = CountEvents(server);
  receiver.ClearRequests();
  const auto stored = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    receiver.AddMessage(
        ReceiverSimulator::Kind3Message(1, receiver.Clock(), Zone3Alarm(firstDevice + i)));
  }
  const auto target = before + static_cast<size_t>(count);
  const bool drained =
      server.WaitUntil([target](const ServerSimulator& s) { return CountEvents(s) >= target; },
                       static_cast<uint32_t>(count) * 1000 + 10000);
  const double ms = Milliseconds(SteadyClock::now() - stored);
  size_t pollCycles = 0;
  for (const std::string& code : receiver.RequestCodes())
    pollCycles += code == "S0" ? 1 : 0;
  const size_t arrived = CountEvents(server) - before;
  std::printf("  backlog of %d messages stored at once: %zu CMD_EVENT in %.0f ms\n", count, arrived,
              ms);
  if (!drained || ms <= 0)
    return false;
  const double perSecond = count * 1000.0 / ms;
  const double cyclesPerSecond = static_cast<double>(pollCycles) * 1000.0 / ms;
  std::printf(
      "    %.2f messages/s; library poll cycles meanwhile: %zu (%.2f/s); messages per poll "
      "cycle: %.2f\n",
      perSecond, pollCycles, cyclesPerSecond,
      pollCycles > 0 ? count / static_cast<double>(pollCycles) : 0.0);
  return true;
}

// One run of the driver: `scrape` gives it a metrics port and scrapes it all along.
PhaseResult RunPhase(int messages, int backlog, const std::string& program,
                     const std::string& library, bool scrape) {
  PhaseResult result;
  const bench::TemporaryDirectory directory(
      fs::temp_directory_path(),
      scrape ? "tessard-latency-bench-scraped" : "tessard-latency-bench");
  if (!directory.Made()) {
    std::perror("event_latency_bench: a temporary directory");
    return result;
  }
  const fs::path home = directory.Path();
  fs::create_directories(home / "zntlog");
  fs::create_symlink(library, home / "zntlog" / "libzntlink.so");

  ServerSimulator server;
  ReceiverSimulator receiver;
  tools::PtyReceiver pty(receiver);
  std::string error;
  if (!server.Start(0, &error) || !pty.Start((home / "zntlog" / "COM3").string(), &error)) {
    std::fprintf(stderr, "event_latency_bench: %s\n", error.c_str());
    return result;
  }
  const uint16_t metricsPort = scrape ? FreePort() : 0;
  std::ofstream(home / "tessard.ini")
      << "[main]\r\nComPort=COM3\r\nFirstNumber=1\r\nTcpPort=" << FreePort() << "\r\n"
      << (scrape ? "MetricsPort=" + std::to_string(metricsPort) + "\r\n" : "")
      << "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << server.Port() << "\r\n";
  std::printf("%s\n", scrape ? "with the metrics endpoint scraped 10 times a second:"
                             : "without a metrics port:");

  tessar::tools::DriverProcess driver;
  const auto started = SteadyClock::now();
  if (!driver.Start(program, home, /*truncateLog=*/true)) {
    std::fprintf(stderr, "event_latency_bench: cannot start %s\n", program.c_str());
    return result;
  }
  // An interrupted run ends the driver before its home is removed.
  bench::InterruptCleanup::AddChild(driver.Pid());
  struct ForgetDriver {
    pid_t pid;
    ~ForgetDriver() { bench::InterruptCleanup::RemoveChild(pid); }
  } forgetDriver{driver.Pid()};
  // Ready: the session accepted (CMD_VERSION answered) and the receiver link up.
  const bool ready = server.WaitUntil(
      [](const ServerSimulator& s) {
        bool version = false;
        bool linkUp = false;
        for (const auto& p : s.Packets()) {
          version = version || p.code == CMD_VERSION;
          linkUp =
              linkUp || (p.code == CMD_PORT_STATE && p.payload.size() == 8 && p.payload[7] == 1);
        }
        return version && linkUp;
      },
      20000);
  if (!ready || !driver.Running()) {
    std::fprintf(stderr, "event_latency_bench: the driver did not bring both links up\n");
    PrintLog(home);
    return result;
  }
  std::unique_ptr<Scraper> scraper;
  if (scrape)
    scraper = std::make_unique<Scraper>(metricsPort);
  std::printf("  driver ready after %.0f ms (server session accepted, receiver link up)\n",
              Milliseconds(SteadyClock::now() - started));

  std::minstd_rand pauses(20240501);
  std::vector<double> latencies;
  int wrong = 0;
  for (int i = 0; i < messages; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses() % 500));
    const int device = kFirstDevice + i;
    const size_t before = CountEvents(server);
    const auto stored = SteadyClock::now();
    receiver.AddMessage(ReceiverSimulator::Kind3Message(1, receiver.Clock(), Zone3Alarm(device)));
    const bool arrived = server.WaitUntil(
        [before](const ServerSimulator& s) { return CountEvents(s) > before; }, kEventWaitMs);
    const auto received = SteadyClock::now();
    if (!arrived) {
      std::fprintf(stderr, "event_latency_bench: no CMD_EVENT within %u ms for device %d\n",
                   kEventWaitMs, device);
      PrintLog(home);
      return result;
    }
    latencies.push_back(Milliseconds(received - stored));
    const EventRecord event = Events(server).back();
    if (event.objectNumber != 10000 + device || event.zone != 3)
      ++wrong;
  }
  // Let a late second event for the last message show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t events = CountEvents(server);
  if (backlog > 0 && !DrainBacklog(backlog, kFirstDevice + messages, receiver, server)) {
    std::fprintf(stderr, "event_latency_bench: the backlog did not drain\n");
    PrintLog(home);
    return result;
  }
  if (scraper)
    scraper->Stop();
  bench::InterruptCleanup::RemoveChild(driver.Pid());
  const int status = driver.Stop(5000);

  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double value : sorted)
    sum += value;
  std::printf(
      "  messages stored one at a time: %d, CMD_EVENT received: %zu, wrong object or zone: %d\n",
      messages, events, wrong);
  std::printf("  latency, receiver store -> server CMD_EVENT (ms):\n");
  std::printf("    median %.0f  95%% %.0f  max %.0f  min %.0f  mean %.0f  90%% %.0f\n",
              Percentile(sorted, 0.5), Percentile(sorted, 0.95), sorted.back(), sorted.front(),
              sum / static_cast<double>(sorted.size()), Percentile(sorted, 0.9));
  if (scraper)
    std::printf("  scrapes answered: %d, failed: %d, slowest %.1f ms\n", scraper->Answered(),
                scraper->Failed(), scraper->SlowestMs());
  std::printf("  driver exit status after SIGTERM: %d\n", status);
  if (status != 0)
    PrintLog(home);
  result.ok = status == 0 && wrong == 0 && events == latencies.size() &&
              (!scraper || (scraper->Answered() > 0 && scraper->Failed() == 0));
  result.medianMs = Percentile(sorted, 0.5);
  result.p95Ms = Percentile(sorted, 0.95);
  return result;
}

// The time from handing one message to the journal to its being durable, as
// the supervision tick does with each message the library returns.
bool DurabilityWindow(int samples) {
  const fs::path parent = fs::temp_directory_path();
  bench::TemporaryDirectory directory(parent, "tessard-latency-bench-journal");
  DeliveryJournal::Settings settings;
  settings.directory = directory.Prefix();
  DeliveryJournal journal(platform::SystemClock(), settings);
  JournalContents replayed;
  std::string problem;
  if (!directory.Made() || !journal.Open(replayed, &problem)) {
    std::fprintf(stderr, "event_latency_bench: cannot open a journal: %s\n", problem.c_str());
    return false;
  }
  std::array<uint8_t, 23> message{};
  std::vector<double> windows;
  for (int i = 0; i < samples; ++i) {
    message[22] = static_cast<uint8_t>(i);
    const auto start = SteadyClock::now();
    const DeliveryJournal::Ticket ticket =
        journal.PutMessage(kSourceReceiverLibrary, message.data(), message.size(), 45000.0);
    if (!ticket.accepted() || !journal.WaitDurable(ticket.lsn, nullptr)) {
      std::fprintf(stderr, "event_latency_bench: message %d was not stored\n", i);
      return false;
    }
    windows.push_back(Milliseconds(SteadyClock::now() - start));
    // Taken at once, as the decoding tick would, so the limit never binds.
    AcceptedMessage taken;
    journal.TakeMessage(taken);
  }
  std::sort(windows.begin(), windows.end());
  std::printf(
      "message handed over -> durable (one 23-byte record written and synced, %d times, "
      "journal on %s):\n",
      samples, bench::FileSystemOf(parent.string()).c_str());
  std::printf("    median %.3f ms  p99 %.3f ms  max %.3f ms\n", Percentile(windows, 0.5),
              Percentile(windows, 0.99), windows.back());
  return true;
}

int Run(int messages, int backlog, int durableSamples, const std::string& program,
        const std::string& library) {
  const PhaseResult plain = RunPhase(messages, backlog, program, library, false);
  if (!plain.ok)
    return 1;
  const PhaseResult scraped = RunPhase(messages, 0, program, library, true);
  if (!scraped.ok)
    return 1;
  std::printf(
      "median latency: %.0f ms without a metrics port, %.0f ms scraped 10 times a second "
      "(difference %+.0f ms); 95%%: %.0f ms and %.0f ms\n",
      plain.medianMs, scraped.medianMs, scraped.medianMs - plain.medianMs, plain.p95Ms,
      scraped.p95Ms);
  std::printf("target: median under 300 ms\n");
  return DurabilityWindow(durableSamples) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 50;
  int durableSamples = 1000;
  int backlog = 0;
  std::string program = TESSARD_PATH;
  std::string library = ZNTLINK_PATH;
  const int parsed = bench::ParseOptions(
      argc, argv, "event_latency_bench",
      "An alarm from the receiver simulator to the message-server simulator through the\n"
      "real tessard, without and with a metrics scrape loop; then one journal sync alone.",
      {{"--messages", "N", "alarms stored one at a time (default 50)", "a number 1-4000",
        bench::IntegerInto(messages, 1, 4000)},
       {"--backlog", "N", "alarms stored at once, then drained (default 0: none)",
        "a number 0-4000", bench::IntegerInto(backlog, 0, 4000)},
       {"--durable-samples", "N", "single syncs timed (default 1000)", "a number 1-100000",
        bench::IntegerInto(durableSamples, 1, 100000)},
       {"--driver", "PATH", "the tessard to run (default " TESSARD_PATH ")", "a path",
        bench::TextInto(program)},
       {"--library", "PATH", "the receiver library (default " ZNTLINK_PATH ")", "a path",
        bench::TextInto(library)}});
  if (parsed != bench::kRun)
    return parsed;
  library = fs::absolute(library).string();
  return Run(messages, backlog, durableSamples, program, library);
}
