// The local TCP service on loopback with every accepted line stored durably in
// the delivery journal before its answer leaves, beside the same run with the
// journal's syncs switched off, so that what the syncs cost shows directly.
//
// Every line is a distinct "Slot" line with "#3", so the service answers each
// one with CR LF once it is stored; a line counts as accepted when its answer
// arrives. Two loads, each against both journals:
//  - pipelined: N clients each send all their lines at once and read the
//    answers as they come (the lines of a read share one wait, and the waits
//    of all clients share syncs);
//  - one waiting client: sends a line, waits for its answer, sends the next.
// A decoding thread takes the undecoded messages every --tick-ms and records
// their decoding (one event holding the message), as the decoding tick does,
// and syncs every 200 ms as the driver's tick does; the short default tick
// keeps the journal's limit of undecoded messages from holding lines back. At
// the end the journal file is replayed and every answered line must be in it.
// Then both loads once more, durable, while a crowd of idle connections from
// other addresses (127.0.0.2 to 127.0.0.5, a quarter each: one address may
// hold no more) fills the service up to its cap of clients, so each load's
// client takes the place of an idle one. Then the memory that idle clients
// cost. Prints figures; asserts none.
//   local_service_bench [--clients N] [--lines N] [--waited N] [--idle N]
//                       [--crowd N] [--tick-ms N] [--dir PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "common/driver_metrics.h"
#include "common/ole_date.h"
#include "conversion/delivery_journal.h"
#include "netlink/local_service.h"
#include "netlink/packets.h"
#include "platform/descriptor_limit.h"
#include "platform/tcp.h"
#include "platform/wake_signal.h"

namespace {

using namespace tessar;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kWaitMs = 30000;
constexpr size_t kGreetingBytes = 42;
// Lines a pipelined client hands to one write.
constexpr int kLinesPerWrite = 64;
// Line numbers of one client start at its index times this.
constexpr uint64_t kClientStride = 1000000;

double Seconds(SteadyClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The resident set size of this process in kilobytes, from /proc.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool ReadGreeting(platform::TcpConnection& connection) {
  uint8_t greeting[kGreetingBytes];
  size_t received = 0;
  return connection.ReadExact(greeting, sizeof greeting, kWaitMs, received) ==
         platform::IoResult::kOk;
}

bool Connect(platform::TcpConnection& connection, uint16_t port) {
  return connection.Connect("127.0.0.1", port, kWaitMs, nullptr) && ReadGreeting(connection);
}

// A connection to the service from `source` (a loopback address) that sends
// nothing; -1 when it cannot be made.
int IdleConnectionFrom(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Idle connections spread over four loopback addresses, closed at the end.
class IdleCrowd {
 public:
  static constexpr int kAddresses = 4;

  IdleCrowd(LocalService& service, int count) {
    const uint64_t before = service.ConnectionsTaken();
    for (int i = 0; i < count; ++i) {
      // Never more than half the listen queue ahead of the service: a full
      // queue drops a connection's first packet and its retry comes 1 s later.
      const auto settle = SteadyClock::now() + std::chrono::seconds(5);
      while (service.ConnectionsTaken() + 128 < before + static_cast<uint64_t>(i) &&
             SteadyClock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int fd =
          IdleConnectionFrom("127.0.0." + std::to_string(2 + i % kAddresses), service.Port());
      if (fd >= 0)
        fds_.push_back(fd);
    }
  }
  ~IdleCrowd() {
    for (int fd : fds_)
      close(fd);
  }
  size_t Size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// A "Slot" line whose 13 data bytes carry `number`; "#3" asks for CR LF once
// the line is handled (and, being accepted, stored).
std::string SlotLine(uint64_t number) {
  char line[96];
  std::snprintf(line, sizeof line, "12:00:00 R(1) Slot01 t %026llX 07 #3\r\n",
                static_cast<unsigned long long>(number));
  return line;
}

// The number a stored record carries: the last eight of its data bytes.
uint64_t NumberOfRecord(const Bytes& record) {
  uint64_t number = 0;
  if (record.size() < kServiceRecordBytes)
    return ~uint64_t{0};
  for (size_t i = kServiceRecordBytes - 8; i < kServiceRecordBytes; ++i)
    number = number << 8 | record[i];
  return number;
}

// Takes the undecoded messages every `tickMs` and records a decoding of each
// with one event that holds the message: what the decoding tick does to the
// journal, without the decoder. Like the driver's tick it syncs once every
// 200 ms (and at the end), so a short --tick-ms frees the limit of undecoded
// messages sooner without adding syncs the driver would not make; between
// its syncs its records go to the disk with the producers' own.
class DecodingTick {
 public:
  static constexpr uint32_t kSyncEveryMs = 200;

  DecodingTick(DeliveryJournal& journal, uint32_t tickMs)
      : journal_(journal), thread_([this, tickMs] {
          auto lastSync = SteadyClock::now();
          while (!stop_.Wait(tickMs)) {
            Take();
            if (SteadyClock::now() - lastSync >= std::chrono::milliseconds(kSyncEveryMs)) {
              journal_.Sync();
              lastSync = SteadyClock::now();
            }
          }
          Take();
          journal_.Sync();
        }) {}
  ~DecodingTick() { Stop(); }
  void Stop() {
    stop_.Set();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  void Take() {
    AcceptedMessage message;
    while (journal_.TakeMessage(message)) {
      DecodedMessage decoded;
      decoded.messageId = message.id;
      decoded.events.push_back(JournalEvent{0, CodedPayload{CMD_EVENT, std::move(message.bytes)}});
      journal_.RecordDecoded(decoded);
    }
  }

  DeliveryJournal& journal_;
  platform::WakeSignal stop_;
  std::thread thread_;
};

// The service over a journal of its own in a new directory under `parent`.
class ServiceUnderTest {
 public:
  ServiceUnderTest(const std::string& parent, bool syncToDisk, uint32_t tickMs)
      : directory_(parent, "local-service-bench"),
        journal_(platform::SystemClock(), JournalSettings(directory_.Prefix(), syncToDisk)) {
    JournalContents replayed;
    std::string problem;
    if (!directory_.Made() || !journal_.Open(replayed, &problem)) {
      error_ = "cannot open a journal in " + directory_.Path() + " " + problem;
      return;
    }
    decoding_ = std::make_unique<DecodingTick>(journal_, tickMs);
    LocalService::Settings settings;
    settings.address = "127.0.0.1";
    settings.metrics = &metrics_;
    // The idle crowd's connections closed to make room are expected here.
    settings.report = [](platform::Severity, const std::string&) {};
    settings.waitDurable = [this](uint64_t lsn, const platform::WakeSignal* stop) {
      return journal_.WaitDurable(lsn, stop);
    };
    service_ = std::make_unique<LocalService>(
        platform::SystemClock(),
        [this](const uint8_t* bytes, int32_t count) {
          const DeliveryJournal::Ticket ticket =
              journal_.PutMessage(kSourceTcpService, bytes, static_cast<size_t>(count),
                                  ToOleDate(platform::SystemClock().LocalNow()));
          return LocalServiceState::PutReceipt(ticket.accepted(), ticket.lsn);
        },
        messages_, duplicates_, settings);
    if (!service_->Start(0, &error_))
      service_.reset();
  }
  ~ServiceUnderTest() { Stop(); }

  bool Ready() const { return service_ != nullptr; }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return service_->Port(); }
  LocalService& Service() { return *service_; }
  const std::string& Directory() const { return directory_.Path(); }
  int64_t Held() const { return metrics_.acceptHeld.load(); }
  uint64_t Syncs() const { return journal_.Syncs(); }

  void Stop() {
    if (service_)
      service_->Stop();
    if (decoding_)
      decoding_->Stop();
    journal_.Sync();
  }

  // The journal file replayed: the numbers of the lines it holds, decoded or not.
  std::unordered_set<uint64_t> Replay(size_t& records) const {
    std::ifstream in(journal_.Path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JournalContents contents = ReadJournal(bytes.data(), bytes.size());
    std::unordered_set<uint64_t> numbers;
    for (const AcceptedMessage& message : contents.undecoded)
      numbers.insert(NumberOfRecord(message.bytes));
    for (const JournalEvent& event : contents.unconfirmed)
      numbers.insert(NumberOfRecord(event.item.payload));
    records = contents.undecoded.size() + contents.unconfirmed.size();
    return numbers;
  }

 private:
  static DeliveryJournal::Settings JournalSettings(const std::string& directory, bool sync) {
    DeliveryJournal::Settings settings;
    settings.directory = directory;
    settings.syncToDisk = sync;
    return settings;
  }

  bench::TemporaryDirectory directory_;
  DeliveryJournal journal_;
  DriverMetrics metrics_;
  std::atomic<int32_t> messages_{0};
  std::atomic<int32_t> duplicates_{0};
  std::unique_ptr<DecodingTick> decoding_;
  std::unique_ptr<LocalService> service_;
  std::string error_;
};

// One client's lines: numbers first, first + 1, ...; `answered` of them got
// their answer (answers come in order, so those are the first ones).
struct ClientLines {
  uint64_t first = 0;
  int sent = 0;
  int answered = 0;
};

// Sends all its lines from a writer thread while this thread counts the
// answers as they come.
void RunPipelined(platform::TcpConnection& connection, ClientLines& lines) {
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < lines.sent; i += kLinesPerWrite) {
      batch.clear();
      for (int j = i; j < std::min(lines.sent, i + kLinesPerWrite); ++j)
        batch += SlotLine(lines.first + static_cast<uint64_t>(j));
      if (connection.WriteAll(reinterpret_cast<const uint8_t*>(batch.data()), batch.size(),
                              kWaitMs) != platform::IoResult::kOk)
        return;
    }
  });
  uint8_t chunk[4096];
  while (lines.answered < lines.sent) {
    size_t received = 0;
    if (connection.ReadSome(chunk, sizeof chunk, kWaitMs, received) != platform::IoResult::kOk ||
        received == 0)
      break;
    lines.answered += static_cast<int>(std::count(chunk, chunk + received, '\n'));
  }
  writer.join();
}

struct LoadResult {
  size_t answered = 0;
  size_t sent = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
  // Round trips of a waiting client, milliseconds, sorted.
  std::vector<double> roundTrips;
  // The journal's file syncs meanwhile (the decoding tick's included).
  uint64_t syncs = 0;
};

LoadResult Pipelined(uint16_t port, int clients, int lineCount, std::vector<ClientLines>& all) {
  LoadResult result;
  std::vector<std::unique_ptr<platform::TcpConnection>> connections;
  const size_t base = all.size();
  for (int c = 0; c < clients; ++c) {
    auto connection = std::make_unique<platform::TcpConnection>();
    if (!Connect(*connection, port))
      continue;
    connections.push_back(std::move(connection));
    all.push_back(ClientLines{static_cast<uint64_t>(base + connections.size()) * kClientStride,
                              lineCount, 0});
  }
  const auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < connections.size(); ++c)
    threads.emplace_back([&, c] { RunPipelined(*connections[c], all[base + c]); });
  for (auto& thread : threads)
    thread.join();
  result.seconds = Seconds(SteadyClock::now() - start);
  result.sent = static_cast<size_t>(clients) * static_cast<size_t>(lineCount);
  for (size_t c = base; c < all.size(); ++c)
    result.answered += static_cast<size_t>(all[c].answered);
  return result;
}

LoadResult Waiting(uint16_t port, int lineCount, std::vector<ClientLines>& all) {
  LoadResult result;
  result.sent = static_cast<size_t>(lineCount);
  platform::TcpConnection connection;
  if (!Connect(connection, port))
    return result;
  all.push_back(ClientLines{static_cast<uint64_t>(all.size() + 1) * kClientStride, lineCount, 0});
  ClientLines& lines = all.back();
  const auto start = SteadyClock::now();
  for (int i = 0; i < lineCount; ++i) {
    const std::string line = SlotLine(lines.first + static_cast<uint64_t>(i));
    const auto sent = SteadyClock::now();
    uint8_t answer[2];
    size_t received = 0;
    if (connection.WriteAll(reinterpret_cast<const uint8_t*>(line.data()), line.size(), kWaitMs) !=
            platform::IoResult::kOk ||
        connection.ReadExact(answer, sizeof answer, kWaitMs, received) != platform::IoResult::kOk)
      break;
    result.roundTrips.push_back(Seconds(SteadyClock::now() - sent) * 1000.0);
    ++lines.answered;
  }
  result.seconds = Seconds(SteadyClock::now() - start);
  result.answered = static_cast<size_t>(lines.answered);
  std::sort(result.roundTrips.begin(), result.roundTrips.end());
  return result;
}

struct ModeResult {
  bool ok = false;
  LoadResult pipelined;
  LoadResult waiting;
  int64_t held = 0;
  size_t journalRecords = 0;
  size_t missing = 0;
  std::string directory;
  // Idle connections made before the loads, and those the service held then.
  size_t crowd = 0;
  size_t crowdServed = 0;
};

// Both loads against one service whose journal syncs or not, with `crowd`
// idle connections from other addresses made first.
ModeResult RunMode(const std::string& parent, bool sync, int clients, int lines, int waited,
                   uint32_t tickMs, int crowd = 0) {
  ModeResult result;
  ServiceUnderTest service(parent, sync, tickMs);
  if (!service.Ready()) {
    std::fprintf(stderr, "local_service_bench: %s\n", service.Error().c_str());
    return result;
  }
  result.directory = service.Directory();
  const IdleCrowd idle(service.Service(), crowd);
  const auto settle = SteadyClock::now() + std::chrono::seconds(5);
  while (service.Service().ClientCount() < idle.Size() && SteadyClock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  result.crowd = idle.Size();
  result.crowdServed = service.Service().ClientCount();
  std::vector<ClientLines> all;
  uint64_t syncs = service.Syncs();
  result.pipelined = Pipelined(service.Port(), clients, lines, all);
  result.pipelined.syncs = service.Syncs() - syncs;
  syncs = service.Syncs();
  result.waiting = Waiting(service.Port(), waited, all);
  result.waiting.syncs = service.Syncs() - syncs;
  service.Stop();
  result.held = service.Held();

  // Every answered line must be in the journal.
  const std::unordered_set<uint64_t> stored = service.Replay(result.journalRecords);
  for (const ClientLines& client : all) {
    for (int i = 0; i < client.answered; ++i)
      result.missing += stored.count(client.first + static_cast<uint64_t>(i)) == 0 ? 1 : 0;
  }
  result.ok = result.missing == 0 && result.pipelined.answered == result.pipelined.sent &&
              result.waiting.answered == result.waiting.sent;
  return result;
}

void PrintCheck(const char* name, const ModeResult& mode) {
  std::printf(
      "  %s: answered %zu of %zu pipelined and %zu of %zu waited lines; held for a full "
      "journal %lld; journal replay: %zu records, answered lines missing from it: %zu\n",
      name, mode.pipelined.answered, mode.pipelined.sent, mode.waiting.answered, mode.waiting.sent,
      static_cast<long long>(mode.held), mode.journalRecords, mode.missing);
}

// The memory and the stop time of `idle` connected clients that send nothing.
void IdleClients(const std::string& parent, int idle, uint32_t tickMs) {
  const long residentBeforeKb = ResidentKb();
  ServiceUnderTest service(parent, true, tickMs);
  if (!service.Ready())
    return;
  const long residentServingKb = ResidentKb();
  std::vector<std::unique_ptr<platform::TcpConnection>> idlers;
  for (int i = 0; i < idle; ++i) {
    auto connection = std::make_unique<platform::TcpConnection>();
    if (Connect(*connection, service.Port()))
      idlers.push_back(std::move(connection));
  }
  const auto settle = SteadyClock::now() + std::chrono::seconds(5);
  while (service.Service().ClientCount() < idlers.size() && SteadyClock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long residentIdleKb = ResidentKb();
  std::printf(
      "RSS: %ld kB before a fresh service, %ld kB with it running, %ld kB with %zu idle "
      "clients (%.1f kB per client)\n",
      residentBeforeKb, residentServingKb, residentIdleKb, service.Service().ClientCount(),
      idle > 0 ? static_cast<double>(residentIdleKb - residentServingKb) / idle : 0.0);
  const auto stopping = SteadyClock::now();
  service.Service().Stop();
  std::printf("stopping with %zu clients connected: %.1f ms\n", idlers.size(),
              Seconds(SteadyClock::now() - stopping) * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 50;
  int lines = 10000;
  int waited = 2000;
  int idle = 200;
  int crowd = static_cast<int>(kMostClients);
  int tickMs = 1;
  std::string parent = std::filesystem::temp_directory_path().string();
  const int parsed = bench::ParseOptions(
      argc, argv, "local_service_bench",
      "The local TCP service storing every accepted line durably, beside the same run\n"
      "without syncs: pipelined clients, one client waiting for each answer, an idle crowd.",
      {{"--clients", "N", "pipelined clients (default 50)", "a number 1-500",
        bench::IntegerInto(clients, 1, 500)},
       {"--lines", "N", "lines per pipelined client (default 10000)", "a number 10-900000",
        bench::IntegerInto(lines, 10, 900000)},
       {"--waited", "N", "lines of the client that waits for each answer (default 2000)",
        "a number 1-900000", bench::IntegerInto(waited, 1, 900000)},
       {"--idle", "N", "idle clients held while one works (default 200)", "a number 0-900",
        bench::IntegerInto(idle, 0, 900)},
       {"--crowd", "N", "idle connections from one address during a load (default the cap)",
        "a number 0-1000", bench::IntegerInto(crowd, 0, static_cast<int>(kMostClients))},
       {"--tick-ms", "N", "the decoding tick in ms (default 1)", "a number 1-1000",
        bench::IntegerInto(tickMs, 1, 1000)},
       {"--dir", "PATH",
        "where the journals' directories are made (default the temporary "
        "directory)",
        "a directory", bench::TextInto(parent)}});
  if (parsed != bench::kRun)
    return parsed;
  // Both ends of every connection are in this process: the crowd, as many
  // again held by the service, and the loads' clients.
  const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit();
  const uint64_t spare = limit.soft > 2 * static_cast<uint64_t>(clients) + 300
                             ? (limit.soft - 2 * static_cast<uint64_t>(clients) - 300) / 2
                             : 0;
  if (static_cast<uint64_t>(crowd) > spare) {
    std::fprintf(stderr, "local_service_bench: %llu descriptors allow an idle crowd of %llu only\n",
                 static_cast<unsigned long long>(limit.soft),
                 static_cast<unsigned long long>(spare));
    crowd = static_cast<int>(spare);
  }

  const ModeResult durable =
      RunMode(parent, true, clients, lines, waited, static_cast<uint32_t>(tickMs));
  const ModeResult unsynced =
      RunMode(parent, false, clients, lines, waited, static_cast<uint32_t>(tickMs));
  const ModeResult crowded =
      RunMode(parent, true, clients, lines, waited, static_cast<uint32_t>(tickMs), crowd);
  if (durable.directory.empty() || unsynced.directory.empty() || crowded.directory.empty())
    return 1;

  std::printf(
      "local TCP service on loopback, every line a new \"Slot\" line with \"#3\", "
      "counted as accepted when its CR LF answer arrives\n");
  std::printf("journal: a new directory under %s (%s); decoding tick every %d ms\n", parent.c_str(),
              bench::FileSystemOf(parent).c_str(), tickMs);
  std::printf("%-62s %12s %12s %8s\n", "", "durable", "not synced", "ratio");
  char label[96];
  std::snprintf(label, sizeof label, "%d clients x %d lines, pipelined (answers read as they come)",
                clients, lines);
  std::printf("%-62s %10.0f/s %10.0f/s %7.1f%%\n", label, durable.pipelined.Rate(),
              unsynced.pipelined.Rate(),
              100.0 * durable.pipelined.Rate() / std::max(unsynced.pipelined.Rate(), 1e-9));
  std::snprintf(label, sizeof label, "1 client x %d lines, waits for each answer", waited);
  std::printf("%-62s %10.0f/s %10.0f/s %7.1f%%\n", label, durable.waiting.Rate(),
              unsynced.waiting.Rate(),
              100.0 * durable.waiting.Rate() / std::max(unsynced.waiting.Rate(), 1e-9));
  std::printf(
      "waiting client's round trip (ms): durable median %.3f, p99 %.3f, max %.3f; not synced "
      "median %.3f, p99 %.3f, max %.3f\n",
      bench::Percentile(durable.waiting.roundTrips, 0.5),
      bench::Percentile(durable.waiting.roundTrips, 0.99),
      durable.waiting.roundTrips.empty() ? 0.0 : durable.waiting.roundTrips.back(),
      bench::Percentile(unsynced.waiting.roundTrips, 0.5),
      bench::Percentile(unsynced.waiting.roundTrips, 0.99),
      unsynced.waiting.roundTrips.empty() ? 0.0 : unsynced.waiting.roundTrips.back());
  const auto printSyncs = [](const char* name, const LoadResult& load) {
    std::printf("  %s: %llu syncs, %.0f syncs/s, %.1f lines per sync\n", name,
                static_cast<unsigned long long>(load.syncs),
                load.seconds > 0 ? static_cast<double>(load.syncs) / load.seconds : 0.0,
                load.syncs > 0
                    ? static_cast<double>(load.answered) / static_cast<double>(load.syncs)
                    : 0.0);
  };
  std::printf("journal syncs of the durable runs (the decoding tick's own included):\n");
  printSyncs("pipelined", durable.pipelined);
  printSyncs("waiting client", durable.waiting);
  std::printf("goals: pipelined durable >= 1/5 of not synced (%s) and >= 2000 lines/s (%s)\n",
              durable.pipelined.Rate() * 5 >= unsynced.pipelined.Rate() ? "met" : "NOT met",
              durable.pipelined.Rate() >= 2000 ? "met" : "NOT met");
  std::printf(
      "with %zu idle connections from 127.0.0.2-127.0.0.5 made first (%zu held by the service), "
      "durable: pipelined %.0f/s (%.1f%% of the run without them), waiting client %.0f/s "
      "(%.1f%%)\n",
      crowded.crowd, crowded.crowdServed, crowded.pipelined.Rate(),
      100.0 * crowded.pipelined.Rate() / std::max(durable.pipelined.Rate(), 1e-9),
      crowded.waiting.Rate(),
      100.0 * crowded.waiting.Rate() / std::max(durable.waiting.Rate(), 1e-9));
  std::printf("checks:\n");
  PrintCheck("durable", durable);
  PrintCheck("not synced", unsynced);
  PrintCheck("durable, idle crowd", crowded);

  IdleClients(parent, idle, static_cast<uint32_t>(tickMs));
  return durable.ok && unsynced.ok && crowded.ok ? 0 : 1;
}
