// The fault soak: the real tessard (offscreen, in a home of its own, with the
// real libzntlink.so) between the receiver simulator on a pseudo-terminal and
// the message-server simulator on loopback, both in this process, and fed by
// clients of its local TCP service. Every message handed over carries an
// identity of its own (soak_identity.h), so at the end every event owed is
// looked for in the CMD_EVENT records the server received. Three phases:
//   fault phase    faults injected at random on the receiver line, on the
//                  server side and by misbehaving local TCP clients;
//   SIGKILL phase  alarms flow from the receiver and from a stream of local
//                  TCP lines while the driver is killed with SIGKILL at random
//                  moments and started again;
//   SIGTERM phase  the same flow while the driver is stopped with SIGTERM
//                  (and started again) at moments when the server is
//                  connected but silent, or answers slowly.
// A message is accepted once the driver has answered for it: the receiver
// simulator deleted it at the driver's request, or the local TCP client
// received the answer to its line (the CR LF of a "#3" line, or the "D"
// answer of an empty line after it). Every event of every accepted message
// must reach the server at least once, in every phase; copies beyond the
// first are counted by what made the driver send them again.
//   tessar_soak [--seconds S | --minutes M] [--seed N] [--kills K] [--stops T]
//               [--round-seconds R] [--home DIR] [--driver PATH]
//               [--library PATH] [--verbose]
// Exit status 0 when no phase lost an event, every kill and stop was followed
// by a ready driver, every stop ended the driver cleanly, the driver never
// died by itself, the server saw no protocol violation, the local service's
// answers matched the lines sent and the driver stopped cleanly at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "conversion/records.h"
#include "conversion/zone_memory.h"
#include "driver_process.h"
#include "netlink/packets.h"
#include "pty_receiver.h"
#include "receiver_simulator.h"
#include "server_simulator.h"
#include "soak_identity.h"
#include "tessar_version.h"

namespace {

namespace fs = std::filesystem;
using namespace tessar;
using SteadyClock = std::chrono::steady_clock;
using tools::DriverProcess;
using tools::Fault;
using tools::Malformed;
using tools::ReceiverSimulator;
using tools::ServerSimulator;

constexpr int kFirstNumber = 1;
constexpr int kObjectBase = kFirstNumber * 10000;
constexpr uint32_t kReadyWaitMs = 30000;
constexpr double kDrainLimitSeconds = 300;
// The drain ends this long after the last new delivery once nothing waits.
constexpr double kDrainQuietSeconds = 8;
constexpr size_t kMostServiceLineBytes = 4096;

double SecondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// With --verbose, every fault, kill and server event is printed with the
// seconds since the start, so a lost event can be placed among them.
bool gVerbose = false;
const SteadyClock::time_point gStarted = SteadyClock::now();
void Note(const std::string& text) {
  if (gVerbose)
    std::printf("%9.3f %s\n", SecondsSince(gStarted), text.c_str());
}

// ---------------------------------------------------------------------------
// The driver as a child process in `home`, its output in tessard.log there.

// Resident set size (kB) and open descriptors of a process, from /proc.
struct ProcessFigures {
  long rssKb = -1;
  int descriptors = -1;
};

ProcessFigures Measure(pid_t pid) {
  ProcessFigures figures;
  if (pid <= 0)
    return figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      figures.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  if (!error)
    figures.descriptors = count;
  return figures;
}

// What each open descriptor of a process names ("socket:[123]", a path).
std::map<int, std::string> DescriptorTargets(pid_t pid) {
  std::map<int, std::string> targets;
  std::error_code error;
  const fs::path directory = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    targets[std::atoi(it->path().filename().c_str())] = fs::read_symlink(it->path(), ignored);
  }
  return targets;
}

size_t SpoolFiles(const fs::path& home) {
  size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".dd8")
      ++count;
  }
  return count;
}

// The transmitters (device, subaddress) sost.mem holds a record of.
std::set<std::pair<int, int>> ZoneRecords(const fs::path& home) {
  std::set<std::pair<int, int>> records;
  std::ifstream in(home / "sost.mem", std::ios::binary);
  ZoneStateRecord record;
  while (in.read(reinterpret_cast<char*>(&record), sizeof record))
    records.insert({record.key, record.subaddress});
  return records;
}

std::string LogTail(const fs::path& home, size_t bytes) {
  std::ifstream in(home / "tessard.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

uint16_t FreeLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

// ---------------------------------------------------------------------------
// What was handed over, what was accepted and what arrived.

enum Phase { kFaultPhase = 0, kKillPhase = 1, kStopPhase = 2, kPhases = 3 };
enum Source { kReceiver = 0, kLocalService = 1, kSources = 2 };

// How a run of the driver ended; its successor sends again what that run had
// not seen confirmed.
enum class RunEnd { kRunning, kKilled, kStopped, kDied };

// Why a copy of an event came again, judged by the copy before it:
// - after a SIGKILL, a SIGTERM or the driver's own end: a later run of the
//   driver sent it (the earlier run had not seen it confirmed), or the run
//   after a restart made a new record of it, for a message handed over
//   before that run began (the receiver still held a message the ended run
//   had taken, and the journal had it too);
// - after a broken connection: the same run sent the same record again on a
//   later connection;
// - taken again: the same run made a new record of it (the receiver handed
//   the message over again after a fault on its line);
// - on the same connection: the same record again on the same connection.
enum DuplicateCause {
  kAfterKill,
  kAfterStop,
  kAfterDeath,
  kAfterBrokenConnection,
  kTakenAgain,
  kSameConnection,
  kDuplicateCauses
};
constexpr const char* kDuplicateCauseNames[] = {
    "after a SIGKILL",           "after a SIGTERM",         "after the driver ended by itself",
    "after a broken connection", "the message taken again", "again on the same connection"};

class Ledger {
 public:
  struct MessageCounts {
    int handedOver = 0;  // offered to the driver
    int accepted = 0;    // the driver answered for it
    int withdrawn = 0;   // never answered for (its connection broke first)
  };

  struct Figures {
    MessageCounts messages[kSources];
    size_t expected = 0;   // events of accepted messages
    size_t delivered = 0;  // of those, events that arrived at least once
    size_t lost = 0;       // of those, events that never arrived
    // Events of messages never answered for that arrived all the same.
    size_t arrivedUnaccepted = 0;
    int duplicated = 0;  // copies beyond the first
    int duplicates[kDuplicateCauses] = {};
    // Copies whose record was a new one (other time stamp): the message was
    // taken and decoded again rather than its record sent again.
    int newRecords = 0;
    std::vector<soak::EventKey> lostKeys;
  };

  // A message about to be offered to the driver: from now on a copy of its
  // events is no surprise, but none is owed until Accept.
  void HandOver(const soak::MessageIdentity& id, Phase phase, Source source) {
    std::lock_guard lock(mutex_);
    // Handed over while no driver runs, it belongs to the run that starts next.
    const int run = static_cast<int>(runs_.size()) -
                    (!runs_.empty() && runs_.back().end == RunEnd::kRunning ? 1 : 0);
    messages_[{id.device, id.subaddress}] = {phase, source, State::kPending, id.zones, run};
    ++counts_[phase][source].handedOver;
  }
  // The driver answered for the message: each of its events is owed.
  void Accept(const soak::MessageIdentity& id) { Settle(id, State::kAccepted); }
  // The message may or may not have been taken (no answer came before its
  // connection broke): its events are neither owed nor unexpected.
  void Withdraw(const soak::MessageIdentity& id) { Settle(id, State::kWithdrawn); }

  // A new run of the driver: the server's connections after
  // `connectionsBefore` are its.
  void RunStarted(int connectionsBefore) {
    std::lock_guard lock(mutex_);
    runs_.push_back({connectionsBefore + 1, RunEnd::kRunning});
  }
  void RunEnded(RunEnd how) {
    std::lock_guard lock(mutex_);
    if (!runs_.empty())
      runs_.back().end = how;
  }

  // Takes the CMD_EVENT records the server received since the last call.
  void Absorb(const ServerSimulator& server) {
    const std::vector<tools::ServerPacket> packets = server.Packets();
    std::lock_guard lock(mutex_);
    for (; seen_ < packets.size(); ++seen_) {
      const tools::ServerPacket& p = packets[seen_];
      if (p.code != CMD_EVENT)
        continue;
      EventRecord record;
      if (p.payload.size() != sizeof record) {
        ++unexpected_;
        continue;
      }
      std::memcpy(&record, p.payload.data(), sizeof record);
      const std::string code(record.eventCode.text, std::min<size_t>(record.eventCode.length, 4));
      const soak::EventKey key{record.deviceObjectNumber - kObjectBase, record.subaddress,
                               record.zone};
      const auto message = messages_.find({key.device, key.subaddress});
      if (code != "1130" || record.objectNumber != record.deviceObjectNumber ||
          message == messages_.end() ||
          std::find(message->second.zones.begin(), message->second.zones.end(), key.zone) ==
              message->second.zones.end()) {
        ++unexpected_;
        continue;
      }
      Copies& copies = copies_[key];
      if (copies.count++ == 0) {
        lastNewDelivery_ = SteadyClock::now();
      } else {
        const Phase phase = message->second.phase;
        const bool newRecord = record.time != copies.lastTime;
        ++duplicates_[phase]
                     [CauseLocked(message->second, copies.lastConnection, p.connection, newRecord)];
        if (newRecord)
          ++newRecords_[phase];
      }
      copies.lastConnection = p.connection;
      copies.lastTime = record.time;
    }
  }

  Figures Count(Phase phase) const {
    std::lock_guard lock(mutex_);
    Figures f;
    for (int source = 0; source < kSources; ++source)
      f.messages[source] = counts_[phase][source];
    for (int cause = 0; cause < kDuplicateCauses; ++cause) {
      f.duplicates[cause] = duplicates_[phase][cause];
      f.duplicated += duplicates_[phase][cause];
    }
    f.newRecords = newRecords_[phase];
    for (const auto& [where, message] : messages_) {
      if (message.phase != phase)
        continue;
      for (int zone : message.zones) {
        const soak::EventKey key{where.first, where.second, zone};
        const auto copies = copies_.find(key);
        const bool arrived = copies != copies_.end() && copies->second.count > 0;
        if (message.state != State::kAccepted) {
          f.arrivedUnaccepted += arrived ? 1 : 0;
          continue;
        }
        ++f.expected;
        if (arrived) {
          ++f.delivered;
        } else {
          ++f.lost;
          f.lostKeys.push_back(key);
        }
      }
    }
    return f;
  }

  // Events owed that have not arrived yet.
  size_t Outstanding() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [where, message] : messages_) {
      if (message.state != State::kAccepted)
        continue;
      for (int zone : message.zones)
        n += copies_.contains({where.first, where.second, zone}) ? 0 : 1;
    }
    return n;
  }
  int Unexpected() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
  }
  SteadyClock::time_point LastNewDelivery() const {
    std::lock_guard lock(mutex_);
    return lastNewDelivery_;
  }

 private:
  enum class State { kPending, kAccepted, kWithdrawn };
  struct Message {
    Phase phase = kFaultPhase;
    Source source = kReceiver;
    State state = State::kPending;
    std::vector<int> zones;
    int run = 0;  // the run of the driver it was handed over to
  };
  struct Copies {
    int count = 0;
    int lastConnection = 0;
    double lastTime = 0;
  };
  struct Run {
    int firstConnection = 1;
    RunEnd end = RunEnd::kRunning;
  };

  void Settle(const soak::MessageIdentity& id, State to) {
    std::lock_guard lock(mutex_);
    const auto it = messages_.find({id.device, id.subaddress});
    if (it == messages_.end() || it->second.state != State::kPending)
      return;
    it->second.state = to;
    MessageCounts& counts = counts_[it->second.phase][it->second.source];
    ++(to == State::kAccepted ? counts.accepted : counts.withdrawn);
  }

  // The run that made a server connection (runs_ index), -1 before the first.
  int RunOfLocked(int connection) const {
    int run = -1;
    for (size_t i = 0; i < runs_.size() && runs_[i].firstConnection <= connection; ++i)
      run = static_cast<int>(i);
    return run;
  }

  // The cause named by how a run ended; none for a run still going.
  std::optional<DuplicateCause> EndOfRunLocked(int run) const {
    if (run < 0)
      return std::nullopt;
    switch (runs_[static_cast<size_t>(run)].end) {
      case RunEnd::kKilled:
        return kAfterKill;
      case RunEnd::kStopped:
        return kAfterStop;
      case RunEnd::kDied:
        return kAfterDeath;
      case RunEnd::kRunning:
        break;
    }
    return std::nullopt;
  }

  DuplicateCause CauseLocked(const Message& message, int earlierConnection, int connection,
                             bool newRecord) const {
    const int earlierRun = RunOfLocked(earlierConnection);
    const int run = RunOfLocked(connection);
    if (earlierRun != run) {
      if (const auto cause = EndOfRunLocked(earlierRun))
        return *cause;
    }
    if (newRecord && message.run < run) {
      if (const auto cause = EndOfRunLocked(run - 1))
        return *cause;
    }
    if (newRecord)
      return kTakenAgain;
    return connection != earlierConnection ? kAfterBrokenConnection : kSameConnection;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<int, int>, Message> messages_;  // by (device, subaddress)
  std::map<soak::EventKey, Copies> copies_;
  std::vector<Run> runs_;
  MessageCounts counts_[kPhases][kSources] = {};
  int duplicates_[kPhases][kDuplicateCauses] = {};
  int newRecords_[kPhases] = {};
  size_t seen_ = 0;
  int unexpected_ = 0;
  SteadyClock::time_point lastNewDelivery_ = SteadyClock::now();
};

// A server that answers slowly: the simulator reports every packet to its
// observer on its serving thread before it answers, so holding that call
// delays the answer (and the reading of what follows) as a loaded server
// would. Setting the delay to 0 ends a hold at once.
class ServerPace {
 public:
  void SetDelayMs(int ms) {
    {
      std::lock_guard lock(mutex_);
      delayMs_ = ms;
    }
    changed_.notify_all();
  }
  // Called with each line the simulator reports; packets start with "[".
  void Hold(const std::string& line) {
    if (line.empty() || line[0] != '[')
      return;
    std::unique_lock lock(mutex_);
    if (delayMs_ <= 0)
      return;
    const int ms = delayMs_;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this, ms] { return delayMs_ != ms; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int delayMs_ = 0;
};

// ---------------------------------------------------------------------------
// Clients of the driver's local TCP service.

int ConnectLocal(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0)
    close(fd);
  return -1;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Misbehaving clients of the fault phase, run one after another on a worker
// thread so that the fault schedule never waits for them.
class ServiceClients {
 public:
  enum class Misbehaviour { kNone, kGarbage, kOverlongLine, kHalfLineAndLeave };

  ServiceClients(uint16_t port, Ledger& ledger) : port_(port), ledger_(ledger) {
    worker_ = std::thread([this] { Work(); });
  }
  ~ServiceClients() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // One connection: the misbehaviour (with `seed` for its bytes), then the
  // valid lines and an empty line; the lines are accepted once the answer
  // to the empty line has come.
  void Run(Misbehaviour what, uint32_t seed, std::vector<soak::MessageIdentity> lines,
           Phase phase) {
    std::lock_guard lock(mutex_);
    jobs_.push_back({what, seed, std::move(lines), phase});
    wake_.notify_all();
  }

  bool Idle() const {
    std::lock_guard lock(mutex_);
    return jobs_.empty() && !busy_;
  }
  int Refused() const { return refused_; }
  int LinesAnswered() const { return answered_; }

 private:
  struct Job {
    Misbehaviour what;
    uint32_t seed;
    std::vector<soak::MessageIdentity> lines;
    Phase phase;
  };

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
      Serve(job);
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
  }

  // Reads until `text` has arrived; false after `ms` or when the peer closed.
  static bool ReadUntil(int fd, std::string& received, const std::string& text, int ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (received.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
              .count();
      if (left <= 0)
        return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        return false;
      received.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(const Job& job) {
    std::mt19937 bytes(job.seed);
    int fd = ConnectLocal(port_);
    if (fd < 0) {
      ++refused_;
      return;
    }
    std::string received;
    std::string misbehaviour;
    switch (job.what) {
      case Misbehaviour::kNone:
        break;
      case Misbehaviour::kGarbage: {
        // Random bytes, line feeds and NULs included, and a "Slot" word now
        // and then, so some garbage reaches the line reader as a Slot line.
        const size_t n = 1 + bytes() % 3000;
        for (size_t i = 0; i < n; ++i)
          misbehaviour += static_cast<char>(bytes() % 256);
        misbehaviour += "Slot\n";
        break;
      }
      case Misbehaviour::kOverlongLine:
        misbehaviour.assign(kMostServiceLineBytes + 1 + bytes() % 20000, 'x');
        misbehaviour += "\r\n";
        break;
      case Misbehaviour::kHalfLineAndLeave:
        misbehaviour = "12:00:00 R(1) Slot01 t 0011";
        break;
    }
    bool ok = SendAll(fd, misbehaviour);
    if (job.what == Misbehaviour::kHalfLineAndLeave) {
      close(fd);
      fd = ok ? ConnectLocal(port_) : -1;
      if (fd < 0) {
        ++refused_;
        return;
      }
    }
    // The valid lines, then an empty line: the service answers "D7/" for it
    // only after it has handled every line before it.
    std::string lines;
    for (const soak::MessageIdentity& id : job.lines)
      lines += soak::ServiceLineOf(soak::BodyOf(id));
    lines += "\r\n";
    received.clear();
    for (const soak::MessageIdentity& id : job.lines) {
      ledger_.HandOver(id, job.phase, kLocalService);
      Note("[line] local TCP device " + std::to_string(id.device) + " subaddress " +
           std::to_string(id.subaddress));
    }
    const bool answered = ok && SendAll(fd, lines) && ReadUntil(fd, received, "D7/", 3000);
    for (const soak::MessageIdentity& id : job.lines) {
      if (answered)
        ledger_.Accept(id);
      else
        ledger_.Withdraw(id);
    }
    if (answered)
      answered_ += static_cast<int>(job.lines.size());
    else
      ++refused_;
    close(fd);
  }

  const uint16_t port_;
  Ledger& ledger_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<int> refused_{0};
  std::atomic<int> answered_{0};
  std::thread worker_;
};

// The stream of local TCP lines of the SIGKILL and SIGTERM phases, on a
// thread of its own: while it produces, it keeps a connection to the service
// (connecting again at once when the driver is gone) and sends bursts of one
// to three lines every 50-250 ms (some 20 events a second, below what the
// driver sends to the server), about half of them with "#3", with an empty
// line after some bursts. It reads the answers as they come and matches them
// to what it sent, in order: the CR LF of a "#3" line accepts that line, the
// "D" answer of an empty line accepts every line before it still waiting.
// What is still waiting when the connection breaks is withdrawn.
class ServiceStream {
 public:
  using NextLine = std::function<std::optional<soak::MessageIdentity>()>;

  ServiceStream(uint16_t port, Ledger& ledger, NextLine next, uint32_t seed)
      : port_(port), ledger_(ledger), next_(std::move(next)), random_(seed) {
    worker_ = std::thread([this] { Work(); });
  }
  ~ServiceStream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      producing_ = false;
    }
    wake_.notify_all();
    worker_.join();
  }

  void Produce(Phase phase) {
    {
      std::lock_guard lock(mutex_);
      phase_ = phase;
      producing_ = true;
    }
    wake_.notify_all();
  }
  // No new lines: the connection's lines are settled (an empty line asks for
  // the last answer) and it is closed.
  void Pause() {
    std::lock_guard lock(mutex_);
    producing_ = false;
  }
  bool Idle() const {
    std::lock_guard lock(mutex_);
    return !producing_ && !busy_;
  }
  // Lines sent on the current connection and not yet settled.
  int Waiting() const { return waiting_; }
  bool Connected() const { return connected_; }

  struct Figures {
    int sent = 0;
    int accepted = 0;
    int withdrawn = 0;
    int connections = 0;
    int refusedConnects = 0;
    int brokenConnections = 0;  // ended by the driver's side
    int mismatches = 0;         // answers that fitted nothing sent
  };
  Figures Counts() const {
    std::lock_guard lock(mutex_);
    return figures_;
  }

 private:
  enum class Kind { kLine, kMarkedLine, kEmptyLine };
  struct Sent {
    Kind kind;
    soak::MessageIdentity id;
  };
  // Settling a paused connection waits this long for its last answer.
  static constexpr int kSettleMs = 5000;

  void Work() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || producing_; });
        if (stopping_)
          return;
        busy_ = true;
      }
      const int fd = ConnectLocal(port_);
      if (fd < 0) {
        Add(&Figures::refusedConnects, 1);
        SleepMs(100);
      } else {
        Add(&Figures::connections, 1);
        connected_ = true;
        Converse(fd);
        connected_ = false;
        close(fd);
      }
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
  }

  void Add(int Figures::*which, int n) {
    std::lock_guard lock(mutex_);
    figures_.*which += n;
  }

  void AcceptLine(const soak::MessageIdentity& id) {
    ledger_.Accept(id);
    Add(&Figures::accepted, 1);
    --waiting_;
  }

  // One answer (the text of a CR LF ended piece) against the oldest things
  // sent that call for one.
  void Match(const std::string& answer, std::deque<Sent>& sent,
             std::vector<soak::MessageIdentity>& beforeEmpty) {
    if (answer.rfind("QT6100", 0) == 0 || answer.rfind("systime", 0) == 0)
      return;  // the greeting
    const bool echo = answer.size() >= 3 && answer.front() == 'D' && answer.back() == '/';
    while (!sent.empty()) {
      const Sent item = sent.front();
      sent.pop_front();
      if (item.kind == Kind::kLine) {
        beforeEmpty.push_back(item.id);
        continue;
      }
      if (item.kind == Kind::kMarkedLine && answer.empty()) {
        AcceptLine(item.id);
        return;
      }
      if (item.kind == Kind::kEmptyLine && echo) {
        for (const soak::MessageIdentity& id : beforeEmpty)
          AcceptLine(id);
        beforeEmpty.clear();
        return;
      }
      // Out of step: what was expected is left to be withdrawn.
      if (item.kind == Kind::kMarkedLine)
        beforeEmpty.push_back(item.id);
      break;
    }
    Add(&Figures::mismatches, 1);
    Note("[line] answer \"" + answer + "\" fits nothing sent");
  }

  void Converse(int fd) {
    std::deque<Sent> sent;  // in order, up to the oldest one unanswered
    std::vector<soak::MessageIdentity> beforeEmpty;
    std::string input;
    auto nextBurst = SteadyClock::now();
    bool settling = false;
    auto settleDeadline = SteadyClock::now();
    bool broken = false;
    for (;;) {
      bool producing;
      Phase phase;
      {
        std::lock_guard lock(mutex_);
        producing = producing_;
        phase = phase_;
      }
      const auto now = SteadyClock::now();
      if (!producing && !settling) {
        settling = true;
        settleDeadline = now + std::chrono::milliseconds(kSettleMs);
        sent.push_back({Kind::kEmptyLine, {}});
        if (!SendAll(fd, "\r\n")) {
          broken = true;
          break;
        }
      }
      if (settling && sent.empty() && beforeEmpty.empty())
        break;
      if (settling && now >= settleDeadline)
        break;
      if (producing && now >= nextBurst) {
        std::string text;
        const int lines = Uniform(1, 3);
        for (int i = 0; i < lines; ++i) {
          const std::optional<soak::MessageIdentity> id = next_();
          if (!id)
            break;
          const bool marked = Uniform(0, 1) == 1;
          ledger_.HandOver(*id, phase, kLocalService);
          sent.push_back({marked ? Kind::kMarkedLine : Kind::kLine, *id});
          text += soak::ServiceLineOf(soak::BodyOf(*id), marked);
          ++waiting_;
          Add(&Figures::sent, 1);
        }
        if (Uniform(0, 2) == 0) {
          sent.push_back({Kind::kEmptyLine, {}});
          text += "\r\n";
        }
        nextBurst = now + std::chrono::milliseconds(Uniform(50, 250));
        if (!SendAll(fd, text)) {
          broken = true;
          break;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        broken = true;
        break;
      }
      input.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = input.find("\r\n")) != std::string::npos;) {
        Match(input.substr(0, end), sent, beforeEmpty);
        input.erase(0, end + 2);
      }
    }
    if (broken)
      Add(&Figures::brokenConnections, 1);
    int withdrawn = 0;
    for (const soak::MessageIdentity& id : beforeEmpty) {
      ledger_.Withdraw(id);
      ++withdrawn;
    }
    for (const Sent& item : sent) {
      if (item.kind != Kind::kEmptyLine) {
        ledger_.Withdraw(item.id);
        ++withdrawn;
      }
    }
    Add(&Figures::withdrawn, withdrawn);
    waiting_ = 0;
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  const uint16_t port_;
  Ledger& ledger_;
  const NextLine next_;
  std::mt19937 random_;  // worker thread only
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool producing_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  Phase phase_ = kKillPhase;
  Figures figures_;
  std::atomic<int> waiting_{0};
  std::atomic<bool> connected_{false};
  std::thread worker_;
};

// ---------------------------------------------------------------------------
// The fault schedule: at most one receiver fault and one server fault at a
// time, each for a random while, and one local TCP client now and then.

class FaultInjector {
 public:
  enum ReceiverKind {
    kRxSilent,
    kRxStatus15,
    kRxStatus18,
    kRxBadCrc,
    kRxNoise,
    kRxLoneEndMarker,
    kRxCtsOff,
    kRxBabble,
    kReceiverKinds
  };
  enum ServerKind {
    kSvSilent,
    kSvDrop,
    kSvDisconnect,
    kSvRestart,
    kSvMalformed,
    kSvClose,
    kServerKinds
  };
  enum ClientKind { kTcpGarbage, kTcpOverlong, kTcpHalfLine, kClientKinds };

  FaultInjector(std::mt19937& random, ReceiverSimulator& receiver, tools::PtyReceiver& pty,
                ServerSimulator& server, uint16_t serverPort)
      : random_(random), receiver_(receiver), pty_(pty), server_(server), port_(serverPort) {
    const auto now = SteadyClock::now();
    nextReceiver_ = now + Seconds(2.0);
    nextServer_ = now + Seconds(3.0);
  }

  // Called every few tens of milliseconds while faults are on.
  void Step(ServiceClients& clients, const ServiceStream::NextLine& nextLine) {
    const auto now = SteadyClock::now();
    if (receiverActive_ && now >= receiverUntil_)
      EndReceiverFault();
    if (!receiverActive_ && now >= nextReceiver_)
      StartReceiverFault(now);
    if (serverActive_ && now >= serverUntil_)
      EndServerFault();
    if (!serverActive_ && now >= nextServer_)
      StartServerFault(now);
    if (now >= nextClient_) {
      const auto kind = static_cast<ClientKind>(Uniform(0, kClientKinds - 1));
      ++clientCount_[kind];
      Note(std::string("[fault] local TCP ") + kClientNames[kind]);
      const ServiceClients::Misbehaviour what[] = {ServiceClients::Misbehaviour::kGarbage,
                                                   ServiceClients::Misbehaviour::kOverlongLine,
                                                   ServiceClients::Misbehaviour::kHalfLineAndLeave};
      std::vector<soak::MessageIdentity> lines;
      const int count = Uniform(1, 3);
      for (int i = 0; i < count; ++i) {
        if (const std::optional<soak::MessageIdentity> id = nextLine())
          lines.push_back(*id);
      }
      clients.Run(what[kind], static_cast<uint32_t>(random_()), std::move(lines), kFaultPhase);
      nextClient_ = now + Seconds(Exponential(4.0));
    }
  }

  // Every fault off and the server listening, for the drains, the kills and
  // the stops.
  void AllOff() {
    if (receiverActive_)
      EndReceiverFault();
    if (serverActive_)
      EndServerFault();
    EnsureServerUp();
  }

  // The server answers nothing for a while (to fill the driver's send ring).
  void SilenceServer(double seconds) {
    if (serverActive_)
      EndServerFault();
    server_.SetSilent(true);
    serverActive_ = true;
    serverKind_ = kSvSilent;
    serverUntil_ = SteadyClock::now() + Seconds(seconds);
  }
  void EndFaults() {
    if (serverActive_ && SteadyClock::now() >= serverUntil_)
      EndServerFault();
  }

  int ServerRestarts() const { return serverCount_[kSvRestart]; }

  static constexpr const char* kReceiverNames[] = {"silent",  "status 0x15",  "status 0x18",
                                                   "bad CRC", "noise",        "lone 0xFA",
                                                   "CTS off", "babbling line"};
  static constexpr const char* kServerNames[] = {"silent",  "CMD_DROP",  "CMD_SERVER_DISCONNECT",
                                                 "restart", "malformed", "close/reset"};
  static constexpr const char* kClientNames[] = {"garbage", "over-long line", "half line, gone"};

  std::string Summary() const {
    std::string text = "  receiver:";
    for (int k = 0; k < kReceiverKinds; ++k)
      text +=
          std::string(k ? ", " : " ") + kReceiverNames[k] + " " + std::to_string(receiverCount_[k]);
    text += "\n  server:";
    for (int k = 0; k < kServerKinds; ++k)
      text += std::string(k ? ", " : " ") + kServerNames[k] + " " + std::to_string(serverCount_[k]);
    text += " (malformed:";
    static const char* const kMalformedNames[] = {"marker", "zero",    "negative", "huge",
                                                  "half",   "garbage", "big"};
    for (int k = 0; k < 7; ++k)
      text += std::string(" ") + kMalformedNames[k] + " " + std::to_string(malformedCount_[k]);
    text += ")\n  local TCP:";
    for (int k = 0; k < kClientKinds; ++k)
      text += std::string(k ? ", " : " ") + kClientNames[k] + " " + std::to_string(clientCount_[k]);
    return text;
  }

 private:
  static SteadyClock::duration Seconds(double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
  }
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double UniformReal(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  double Exponential(double mean) {
    return std::exponential_distribution<double>(1 / mean)(random_);
  }

  void StartReceiverFault(SteadyClock::time_point now) {
    receiverKind_ = static_cast<ReceiverKind>(Uniform(0, kReceiverKinds - 1));
    ++receiverCount_[receiverKind_];
    Note(std::string("[fault] receiver ") + kReceiverNames[receiverKind_]);
    double seconds = UniformReal(0.3, 6.0);
    switch (receiverKind_) {
      case kRxSilent:
        receiver_.SetFault(Fault::kSilent, true);
        seconds = UniformReal(0.5, 10);
        break;
      case kRxStatus15:
        receiver_.SetFault(Fault::kStatusRetry, true);
        break;
      case kRxStatus18:
        receiver_.SetFault(Fault::kStatusRefused, true);
        break;
      case kRxBadCrc:
        receiver_.SetFault(Fault::kCorruptCrc, true);
        break;
      case kRxNoise:
        receiver_.SetFault(Fault::kNoiseBefore, true);
        break;
      case kRxLoneEndMarker:
        receiver_.SetFault(Fault::kLoneEndMarkerBefore, true);
        break;
      case kRxCtsOff:
        // A pseudo-terminal carries no modem lines, so the library cannot see
        // CTS drop; a receiver whose line is down answers nothing, which is
        // what the library sees of it on a pty.
        receiver_.SetFault(Fault::kCtsOff, true);
        receiver_.SetFault(Fault::kSilent, true);
        seconds = UniformReal(0.5, 8);
        break;
      case kRxBabble:
        pty_.SetBabble(true);
        seconds = UniformReal(0.3, 4);
        break;
      default:
        break;
    }
    receiverActive_ = true;
    receiverUntil_ = now + Seconds(seconds);
  }

  void EndReceiverFault() {
    for (Fault f : {Fault::kSilent, Fault::kStatusRetry, Fault::kStatusRefused, Fault::kCorruptCrc,
                    Fault::kNoiseBefore, Fault::kLoneEndMarkerBefore, Fault::kCtsOff})
      receiver_.SetFault(f, false);
    pty_.SetBabble(false);
    receiverActive_ = false;
    Note("[fault] receiver fault off");
    nextReceiver_ = SteadyClock::now() + Seconds(Exponential(5.0));
  }

  void StartServerFault(SteadyClock::time_point now) {
    serverKind_ = static_cast<ServerKind>(Uniform(0, kServerKinds - 1));
    ++serverCount_[serverKind_];
    Note(std::string("[fault] server ") + kServerNames[serverKind_]);
    double seconds = 0;
    switch (serverKind_) {
      case kSvSilent:
        server_.SetSilent(true);
        seconds = UniformReal(1, 30);
        break;
      case kSvDrop:
        server_.QueueAnswer(CMD_DROP);
        break;
      case kSvDisconnect:
        server_.QueueAnswer(CMD_SERVER_DISCONNECT);
        break;
      case kSvRestart:
        server_.Stop();
        serverDown_ = true;
        seconds = UniformReal(0.1, 8);
        break;
      case kSvMalformed: {
        const int kind = Uniform(0, 6);
        ++malformedCount_[kind];
        server_.QueueMalformed(static_cast<Malformed>(kind));
        break;
      }
      case kSvClose:
        server_.CloseClient(Uniform(0, 1) == 1);
        break;
      default:
        break;
    }
    serverActive_ = seconds > 0;
    serverUntil_ = now + Seconds(seconds);
    if (!serverActive_)
      nextServer_ = now + Seconds(Exponential(7.0));
  }

  void EndServerFault() {
    server_.SetSilent(false);
    EnsureServerUp();
    serverActive_ = false;
    Note("[fault] server fault off");
    nextServer_ = SteadyClock::now() + Seconds(Exponential(7.0));
  }

  void EnsureServerUp() {
    // The listening port may be held for a moment after the stop; keep trying.
    for (int attempt = 0; serverDown_ && attempt < 200; ++attempt) {
      if (server_.Start(port_))
        serverDown_ = false;
      else
        SleepMs(50);
    }
  }

  std::mt19937& random_;
  ReceiverSimulator& receiver_;
  tools::PtyReceiver& pty_;
  ServerSimulator& server_;
  const uint16_t port_;
  bool receiverActive_ = false;
  ReceiverKind receiverKind_ = kRxSilent;
  SteadyClock::time_point receiverUntil_, nextReceiver_;
  bool serverActive_ = false;
  bool serverDown_ = false;
  ServerKind serverKind_ = kSvSilent;
  SteadyClock::time_point serverUntil_, nextServer_;
  SteadyClock::time_point nextClient_ = SteadyClock::now() + std::chrono::seconds(1);
  int receiverCount_[kReceiverKinds] = {};
  int serverCount_[kServerKinds] = {};
  int malformedCount_[7] = {};
  int clientCount_[kClientKinds] = {};
};

// ---------------------------------------------------------------------------

struct Options {
  double faultSeconds = 600;
  uint32_t seed = 0;
  bool seedGiven = false;
  int kills = 12;
  int stops = 6;
  double roundSeconds = 8;
  fs::path home;
  std::string driver = TESSARD_PATH;
  std::string library = ZNTLINK_PATH;
  bool verbose = false;
};

// A round of the SIGKILL and SIGTERM phases lasts between this and
// --round-seconds.
constexpr double kShortestRoundSeconds = 1.5;
// A driver sent SIGTERM must have ended within this long.
constexpr int kStopWaitMs = 30000;
constexpr uint32_t kReceiverIdentities = soak::kReceiverDevices * soak::kSubaddresses;
constexpr uint32_t kServiceIdentities = soak::kServiceDevices * soak::kSubaddresses;

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options), random_(options.seed) {}

  int Run();

 private:
  bool StartDriver(bool first);
  bool WaitReady(int connectionsBefore, bool linkReported);
  void StoreReceiverMessage(Phase phase);
  void AcceptDeletedMessages();
  std::optional<soak::MessageIdentity> NextServiceLine();
  void Settle();
  void Sample();
  bool Drain(const char* what);
  void CheckDriverAlive();
  void Flow(Phase phase, double seconds, const std::function<void(double)>& step);
  void RunFaultPhase();
  void RunKillPhase();
  void RunStopPhase();
  void PrintPhase(const char* title, const Ledger::Figures& f) const;
  void PrintLostAfterRestarts(const Ledger::Figures& f) const;
  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  int UniformInt(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }
  double RoundSeconds() {
    return Uniform(kShortestRoundSeconds, std::max(options_.roundSeconds, kShortestRoundSeconds));
  }

  const Options options_;
  std::mt19937 random_;
  fs::path home_;
  ReceiverSimulator receiver_;
  ServerSimulator server_;
  ServerPace pace_;
  std::unique_ptr<tools::PtyReceiver> pty_;
  std::unique_ptr<ServiceClients> clients_;
  std::unique_ptr<ServiceStream> stream_;
  std::unique_ptr<FaultInjector> faults_;
  DriverProcess driver_;
  Ledger ledger_;
  uint16_t serverPort_ = 0;
  uint16_t servicePort_ = 0;
  // Receiver messages in the order they were stored; the simulator deletes
  // the oldest first, so the first (stored - still held) were deleted.
  std::vector<soak::MessageIdentity> receiverMessages_;
  size_t receiverAccepted_ = 0;
  std::atomic<uint32_t> serviceCount_{0};
  bool drained_ = true;
  int unexpectedDeaths_ = 0;
  int notReady_ = 0;  // starts after which the driver was not ready in time
  int kills_ = 0;
  int killsWithStream_ = 0;
  int killsWithLinesWaiting_ = 0;
  int killsWithMessagesWaiting_ = 0;
  int stops_ = 0;
  int stopsWhileSilent_ = 0;
  int stopsWhileSlow_ = 0;
  int stopsConnected_ = 0;
  int stopsHung_ = 0;     // not ended within kStopWaitMs (then killed)
  int stopsUnclean_ = 0;  // ended with another status than 0
  double longestStop_ = 0;
  ProcessFigures start_, end_, most_;
};

bool Soak::StartDriver(bool first) {
  const int before = server_.Connections();
  ledger_.RunStarted(before);
  receiver_.ClearRequests();
  if (!driver_.Start(options_.driver, home_, first)) {
    std::fprintf(stderr, "tessar_soak: cannot start %s\n", options_.driver.c_str());
    ++notReady_;
    return false;
  }
  if (WaitReady(before, first))
    return true;
  ++notReady_;
  return false;
}

// Ready: a new connection whose CMD_VERSION the server saw, and the receiver
// link up. The first time the driver must have reported the link up to the
// server; after a restart it is enough that the receiver is being asked for
// messages, since the report may wait behind the events sent again.
bool Soak::WaitReady(int connectionsBefore, bool linkReported) {
  return server_.WaitUntil(
      [this, connectionsBefore, linkReported](const ServerSimulator& s) {
        bool version = false;
        bool linkUp = false;
        for (const auto& p : s.Packets()) {
          if (p.connection <= connectionsBefore)
            continue;
          version = version || p.code == CMD_VERSION;
          linkUp =
              linkUp || (p.code == CMD_PORT_STATE && p.payload.size() == 8 && p.payload[7] == 1);
        }
        if (!linkReported) {
          for (const std::string& code : receiver_.RequestCodes())
            linkUp = linkUp || code.rfind('D', 0) == 0;
        }
        return version && linkUp;
      },
      kReadyWaitMs);
}

void Soak::StoreReceiverMessage(Phase phase) {
  // Every transmitter is used once only; a run long enough to use them all
  // stores no more.
  if (receiverMessages_.size() >= kReceiverIdentities)
    return;
  const soak::MessageIdentity id =
      soak::IdentityOf(static_cast<uint32_t>(receiverMessages_.size()), soak::kReceiverFirstDevice,
                       soak::kReceiverDevices);
  ledger_.HandOver(id, phase, kReceiver);
  receiverMessages_.push_back(id);
  Note("[store] receiver device " + std::to_string(id.device) + " subaddress " +
       std::to_string(id.subaddress));
  receiver_.AddMessage(ReceiverSimulator::Kind3Message(1, receiver_.Clock(), soak::BodyOf(id)));
}

// A receiver message is accepted once the simulator has deleted it at the
// driver's request (D2 after D1 delivered it).
void Soak::AcceptDeletedMessages() {
  const size_t held = std::min(receiver_.StoredMessages(), receiverMessages_.size());
  const size_t deleted = receiverMessages_.size() - held;
  for (; receiverAccepted_ < deleted; ++receiverAccepted_)
    ledger_.Accept(receiverMessages_[receiverAccepted_]);
}

std::optional<soak::MessageIdentity> Soak::NextServiceLine() {
  const uint32_t n = serviceCount_++;
  if (n >= kServiceIdentities)
    return std::nullopt;
  return soak::IdentityOf(n, soak::kServiceFirstDevice, soak::kServiceDevices);
}

void Soak::Settle() {
  ledger_.Absorb(server_);
  AcceptDeletedMessages();
  receiver_.ClearRequests();
}

void Soak::Sample() {
  const ProcessFigures now = Measure(driver_.Pid());
  most_.rssKb = std::max(most_.rssKb, now.rssKb);
  most_.descriptors = std::max(most_.descriptors, now.descriptors);
}

void Soak::CheckDriverAlive() {
  if (driver_.Running())
    return;
  ++unexpectedDeaths_;
  ledger_.RunEnded(RunEnd::kDied);
  std::fprintf(stderr, "tessar_soak: the driver ended (status %d); tail of its log:\n%s\n",
               driver_.LastStatus(), LogTail(home_, 3000).c_str());
  StartDriver(false);
}

// Faults off and no new messages; waits until the receiver's store and the
// spool are empty, every local TCP line is settled and every event owed has
// arrived, or nothing new has arrived for a while with nothing left waiting
// at either end.
bool Soak::Drain(const char* what) {
  faults_->AllOff();
  server_.SetSilent(false);
  pace_.SetDelayMs(0);
  stream_->Pause();
  const auto started = SteadyClock::now();
  while (SecondsSince(started) < kDrainLimitSeconds) {
    SleepMs(200);
    CheckDriverAlive();
    Settle();
    const bool idle = receiver_.StoredMessages() == 0 && SpoolFiles(home_) == 0 &&
                      clients_->Idle() && stream_->Idle() && server_.ClientConnected();
    if (idle && ledger_.Outstanding() == 0)
      break;
    if (idle && SecondsSince(ledger_.LastNewDelivery()) > kDrainQuietSeconds &&
        SecondsSince(started) > kDrainQuietSeconds)
      break;
  }
  // Late copies still count as duplicates.
  SleepMs(1000);
  Settle();
  const bool drained = receiver_.StoredMessages() == 0 && SpoolFiles(home_) == 0;
  std::printf("%s drained in %.1f s (receiver store %zu, spool files %zu)\n", what,
              SecondsSince(started), receiver_.StoredMessages(), SpoolFiles(home_));
  std::fflush(stdout);
  drained_ = drained_ && drained;
  return drained;
}

// Alarms from both sources for `seconds`: receiver messages at random
// moments (now and then a burst of them), about as many as the driver takes
// (one per supervision cycle of 500 ms), and the stream of local TCP lines
// on its own thread, which goes on until the next drain. `step` runs every
// 50 ms with the seconds since the start.
void Soak::Flow(Phase phase, double seconds, const std::function<void(double)>& step) {
  stream_->Produce(phase);
  const auto started = SteadyClock::now();
  auto nextMessage = started;
  auto nextSettle = started;
  auto nextCheck = started + std::chrono::seconds(1);
  while (SecondsSince(started) < seconds) {
    SleepMs(50);
    step(SecondsSince(started));
    const auto now = SteadyClock::now();
    if (now >= nextMessage) {
      const int burst = UniformInt(0, 9) == 0 ? 3 : 1;
      for (int i = 0; i < burst; ++i)
        StoreReceiverMessage(phase);
      nextMessage = now + std::chrono::milliseconds(UniformInt(400, 1000));
    }
    if (now >= nextSettle) {
      Settle();
      nextSettle = now + std::chrono::milliseconds(250);
    }
    if (now >= nextCheck) {
      CheckDriverAlive();
      nextCheck = now + std::chrono::seconds(1);
    }
  }
}

void Soak::RunFaultPhase() {
  std::printf("fault phase: %.0f s\n", options_.faultSeconds);
  std::fflush(stdout);
  const auto phaseStart = SteadyClock::now();
  auto nextMessage = SteadyClock::now();
  auto nextSample = SteadyClock::now();
  auto nextReport = SteadyClock::now() + std::chrono::seconds(60);
  while (SecondsSince(phaseStart) < options_.faultSeconds) {
    SleepMs(50);
    const auto now = SteadyClock::now();
    if (now >= nextMessage) {
      // Mostly single messages, now and then a burst that the faults make
      // the receiver hold for a while.
      const int burst = UniformInt(0, 9) == 0 ? 6 : 1;
      for (int i = 0; i < burst; ++i)
        StoreReceiverMessage(kFaultPhase);
      nextMessage = now + std::chrono::milliseconds(static_cast<int>(
                              std::exponential_distribution<double>(1 / 900.0)(random_)));
    }
    faults_->Step(*clients_, [this] { return NextServiceLine(); });
    if (now >= nextSample) {
      CheckDriverAlive();
      Sample();
      Settle();
      nextSample = now + std::chrono::seconds(1);
    }
    if (now >= nextReport) {
      const ProcessFigures f = Measure(driver_.Pid());
      std::printf(
          "  %3.0f s: events outstanding %zu, receiver store %zu, spool %zu, RSS %ld kB, "
          "descriptors %d\n",
          SecondsSince(phaseStart), ledger_.Outstanding(), receiver_.StoredMessages(),
          SpoolFiles(home_), f.rssKb, f.descriptors);
      std::fflush(stdout);
      nextReport = now + std::chrono::seconds(60);
    }
  }
  Drain("fault phase");
}

// Each round: alarms flow from both sources (the server silent for part of
// some rounds, so that sent events wait for confirmation), then SIGKILL at
// the round's end and a start as soon as the old process is gone.
void Soak::RunKillPhase() {
  std::printf("SIGKILL phase: %d kills\n", options_.kills);
  std::fflush(stdout);
  for (int round = 0; round < options_.kills; ++round) {
    const double seconds = RoundSeconds();
    if (UniformInt(0, 1) == 1)
      faults_->SilenceServer(Uniform(0.5, seconds * 0.8));
    Flow(kKillPhase, seconds, [this](double) { faults_->EndFaults(); });
    killsWithStream_ += stream_->Connected() ? 1 : 0;
    killsWithLinesWaiting_ += stream_->Waiting() > 0 ? 1 : 0;
    killsWithMessagesWaiting_ += receiver_.StoredMessages() > 0 ? 1 : 0;
    driver_.Kill();
    ledger_.RunEnded(RunEnd::kKilled);
    ++kills_;
    Note("[kill] SIGKILL " + std::to_string(kills_));
    faults_->AllOff();
    SleepMs(UniformInt(0, 1000));
    if (!StartDriver(false))
      std::fprintf(stderr, "tessar_soak: after kill %d the driver was not ready in time\n", kills_);
  }
  Drain("SIGKILL phase");
}

// Each round: alarms flow while the server first answers in one way and then
// in the other; SIGTERM comes while it is silent (connected, answering
// nothing) in even rounds and while it answers slowly in odd ones. The
// driver must end by itself; then it is started again with the server well.
void Soak::RunStopPhase() {
  std::printf("SIGTERM phase: %d stops\n", options_.stops);
  std::fflush(stdout);
  for (int round = 0; round < options_.stops; ++round) {
    const bool silentAtStop = round % 2 == 0;
    const double seconds = RoundSeconds();
    const double switchAt = seconds * Uniform(0.3, 0.7);
    const int slowMs = UniformInt(100, 400);
    const auto serve = [this, slowMs](bool silent) {
      server_.SetSilent(silent);
      pace_.SetDelayMs(silent ? 0 : slowMs);
      Note(silent ? "[server] silent" : "[server] answers after " + std::to_string(slowMs) + " ms");
    };
    serve(!silentAtStop);
    bool switched = false;
    Flow(kStopPhase, seconds, [&](double elapsed) {
      if (!switched && elapsed >= switchAt) {
        serve(silentAtStop);
        switched = true;
      }
    });
    stopsConnected_ += server_.ClientConnected() ? 1 : 0;
    ++(silentAtStop ? stopsWhileSilent_ : stopsWhileSlow_);
    Note("[stop] SIGTERM " + std::to_string(stops_ + 1));
    const auto stopped = SteadyClock::now();
    const int status = driver_.Stop(kStopWaitMs);
    longestStop_ = std::max(longestStop_, SecondsSince(stopped));
    if (status < 0) {
      ++stopsHung_;
      std::fprintf(stderr, "tessar_soak: stop %d: the driver had not ended after %d ms\n",
                   stops_ + 1, kStopWaitMs);
      driver_.Kill();
    } else if (status != 0) {
      ++stopsUnclean_;
      std::fprintf(stderr, "tessar_soak: stop %d: the driver ended with status %d\n", stops_ + 1,
                   status);
    }
    ledger_.RunEnded(RunEnd::kStopped);
    ++stops_;
    server_.SetSilent(false);
    pace_.SetDelayMs(0);
    SleepMs(UniformInt(0, 500));
    if (!StartDriver(false))
      std::fprintf(stderr, "tessar_soak: after stop %d the driver was not ready in time\n", stops_);
  }
  Drain("SIGTERM phase");
}

void Soak::PrintPhase(const char* title, const Ledger::Figures& f) const {
  const Ledger::MessageCounts& rx = f.messages[kReceiver];
  const Ledger::MessageCounts& tcp = f.messages[kLocalService];
  std::printf("%s\n", title);
  std::printf(
      "  messages handed over: receiver %d, local TCP %d; accepted: receiver %d, local TCP %d; "
      "withdrawn (no answer before the connection broke): receiver %d, local TCP %d\n",
      rx.handedOver, tcp.handedOver, rx.accepted, tcp.accepted, rx.withdrawn, tcp.withdrawn);
  std::printf("  events owed: %zu, delivered: %zu, lost: %zu\n", f.expected, f.delivered, f.lost);
  std::printf("  duplicates: %d (", f.duplicated);
  for (int cause = 0; cause < kDuplicateCauses; ++cause)
    std::printf("%s%s %d", cause ? ", " : "", kDuplicateCauseNames[cause], f.duplicates[cause]);
  std::printf("); of them new records (the message decoded again): %d\n", f.newRecords);
  std::printf("  events of messages never answered for that arrived all the same: %zu\n",
              f.arrivedUnaccepted);
  for (size_t i = 0; i < f.lostKeys.size() && i < 20; ++i)
    std::printf("    lost: device %d subaddress %d zone %d\n", f.lostKeys[i].device,
                f.lostKeys[i].subaddress, f.lostKeys[i].zone);
}

// Where events lost across restarts went missing: a transmitter sost.mem
// holds a record of was decoded, so its events were lost on the way to the
// server; one it does not know was lost before decoding.
void Soak::PrintLostAfterRestarts(const Ledger::Figures& f) const {
  if (f.lost == 0)
    return;
  const std::set<std::pair<int, int>> records = ZoneRecords(home_);
  std::set<std::pair<int, int>> decodedMessages, undecodedMessages;
  size_t decoded = 0;
  for (const soak::EventKey& key : f.lostKeys) {
    if (records.contains({key.device, key.subaddress})) {
      ++decoded;
      decodedMessages.insert({key.device, key.subaddress});
    } else {
      undecodedMessages.insert({key.device, key.subaddress});
    }
  }
  std::printf(
      "  lost after decoding (sost.mem knows the transmitter): %zu events of %zu messages; "
      "lost before decoding: %zu events of %zu messages\n",
      decoded, decodedMessages.size(), f.lost - decoded, undecodedMessages.size());
}

int Soak::Run() {
  home_ = options_.home.empty()
              ? fs::temp_directory_path() / ("tessar-soak-" + std::to_string(getpid()))
              : fs::absolute(options_.home);
  fs::remove_all(home_);
  fs::create_directories(home_ / "zntlog");
  fs::create_symlink(fs::absolute(options_.library), home_ / "zntlog" / "libzntlink.so");

  std::string error;
  pty_ = std::make_unique<tools::PtyReceiver>(receiver_);
  server_.SetObserver([this](const std::string& line) {
    Note("[server] " + line);
    pace_.Hold(line);
  });
  if (!server_.Start(0, &error) || !pty_->Start((home_ / "zntlog" / "COM3").string(), &error)) {
    std::fprintf(stderr, "tessar_soak: %s\n", error.c_str());
    return 1;
  }
  serverPort_ = server_.Port();
  servicePort_ = FreeLocalPort();
  std::ofstream(home_ / "tessard.ini")
      << "[main]\r\nComPort=COM3\r\nFirstNumber=" << kFirstNumber << "\r\nTcpPort=" << servicePort_
      << "\r\n[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" << serverPort_ << "\r\n";

  std::printf("seed %u (--seed %u repeats the fault schedule)\n", options_.seed, options_.seed);
  std::printf("home %s, message server 127.0.0.1:%u, local TCP service port %u\n", home_.c_str(),
              serverPort_, servicePort_);
  std::fflush(stdout);
  if (!StartDriver(true)) {
    std::fprintf(stderr, "tessar_soak: the driver did not bring both links up\n%s\n",
                 LogTail(home_, 3000).c_str());
    return 1;
  }
  clients_ = std::make_unique<ServiceClients>(servicePort_, ledger_);
  stream_ = std::make_unique<ServiceStream>(
      servicePort_, ledger_, [this] { return NextServiceLine(); },
      static_cast<uint32_t>(random_()));
  faults_ = std::make_unique<FaultInjector>(random_, receiver_, *pty_, server_, serverPort_);
  SleepMs(2000);
  start_ = Measure(driver_.Pid());
  most_ = start_;
  const std::map<int, std::string> startTargets = DescriptorTargets(driver_.Pid());

  RunFaultPhase();
  end_ = Measure(driver_.Pid());
  Sample();
  const Ledger::Figures faultFigures = ledger_.Count(kFaultPhase);
  std::printf("faults injected:\n%s\n", faults_->Summary().c_str());
  PrintPhase("fault phase (no SIGKILL, no SIGTERM):", faultFigures);
  std::printf("  local TCP lines answered: %d, clients that found no service: %d\n",
              clients_->LinesAnswered(), clients_->Refused());
  std::printf("  driver RSS: start %ld kB, end %ld kB, most %ld kB\n", start_.rssKb, end_.rssKb,
              most_.rssKb);
  std::printf("  driver open descriptors: start %d, end %d, most %d\n", start_.descriptors,
              end_.descriptors, most_.descriptors);
  for (const auto& [fd, target] : DescriptorTargets(driver_.Pid())) {
    const auto before = startTargets.find(fd);
    if (before == startTargets.end() || before->second != target)
      std::printf("    descriptor %d at the end: %s\n", fd, target.c_str());
  }
  std::printf("  message-server restarts: %d\n", faults_->ServerRestarts());
  std::fflush(stdout);

  if (options_.kills > 0)
    RunKillPhase();
  const Ledger::Figures killFigures = ledger_.Count(kKillPhase);
  if (options_.kills > 0) {
    PrintPhase("SIGKILL phase:", killFigures);
    std::printf(
        "  kills: %d; at the kill the local TCP stream was connected %d times (lines waiting "
        "for answers %d times), messages waited in the receiver %d times\n",
        kills_, killsWithStream_, killsWithLinesWaiting_, killsWithMessagesWaiting_);
    PrintLostAfterRestarts(killFigures);
    std::fflush(stdout);
  }

  if (options_.stops > 0)
    RunStopPhase();
  const Ledger::Figures stopFigures = ledger_.Count(kStopPhase);
  if (options_.stops > 0) {
    PrintPhase("SIGTERM phase:", stopFigures);
    std::printf(
        "  stops: %d (server silent %d, answering slowly %d; connected at the stop %d); "
        "longest stop %.2f s; not ended within %d s: %d; ended with another status than 0: %d\n",
        stops_, stopsWhileSilent_, stopsWhileSlow_, stopsConnected_, longestStop_,
        kStopWaitMs / 1000, stopsHung_, stopsUnclean_);
    PrintLostAfterRestarts(stopFigures);
    std::fflush(stdout);
  }

  const ServiceStream::Figures stream = stream_->Counts();
  if (options_.kills > 0 || options_.stops > 0)
    std::printf(
        "local TCP stream: lines sent %d, accepted %d, withdrawn %d; connections %d (%d broken "
        "by the driver's side), connects refused %d; answers that fitted nothing sent %d\n",
        stream.sent, stream.accepted, stream.withdrawn, stream.connections,
        stream.brokenConnections, stream.refusedConnects, stream.mismatches);

  const std::vector<std::string> violations = server_.Violations();
  std::error_code ignored;
  const uintmax_t journalBytes = fs::file_size(home_ / "tessard.journal", ignored);
  const std::string journal = ignored ? "none" : std::to_string(journalBytes) + " bytes";
  std::printf(
      "driver starts not ready in time: %d; the driver ended by itself: %d; journal file: %s\n",
      notReady_, unexpectedDeaths_, journal.c_str());
  std::printf("protocol violations seen by the server: %zu; unexpected events: %d\n",
              violations.size(), ledger_.Unexpected());
  for (size_t i = 0; i < violations.size() && i < 10; ++i)
    std::printf("    %s\n", violations[i].c_str());

  const ProcessFigures final = Measure(driver_.Pid());
  const int status = driver_.Stop(10000);
  std::printf(
      "driver RSS %ld kB and %d descriptors before the stop; exit status after SIGTERM: "
      "%d\n",
      final.rssKb, final.descriptors, status);
  std::printf("lost: fault phase %zu, SIGKILL phase %zu, SIGTERM phase %zu\n", faultFigures.lost,
              killFigures.lost, stopFigures.lost);
  stream_.reset();
  clients_.reset();
  pty_->Stop();
  server_.Stop();

  const bool nothingLost = faultFigures.lost == 0 && killFigures.lost == 0 && stopFigures.lost == 0;
  const bool passed = nothingLost && drained_ && kills_ == options_.kills &&
                      stops_ == options_.stops && notReady_ == 0 && stopsHung_ == 0 &&
                      stopsUnclean_ == 0 && unexpectedDeaths_ == 0 && violations.empty() &&
                      ledger_.Unexpected() == 0 && stream.mismatches == 0 && status == 0;
  std::printf("%s\n", passed ? "PASS: nothing lost" : "FAIL: see the figures above");
  if (passed) {
    if (options_.home.empty())
      fs::remove_all(home_, ignored);
  } else {
    std::printf("the driver's home is kept: %s\n", home_.c_str());
  }
  return passed ? 0 : 1;
}

const char kUsage[] =
    "Usage: tessar_soak [--seconds S | --minutes M] [--seed N] [--kills K] [--stops T]\n"
    "                   [--round-seconds R] [--home DIR] [--driver PATH] [--library PATH]\n"
    "                   [--verbose] [--help] [--version]\n";

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto fail = [](const char* text) {
      std::fprintf(stderr, "tessar_soak: %s\n", text);
      return 2;
    };
    if ((arg == "--seconds" || arg == "--minutes") && value != nullptr) {
      const auto number = tools::ParseSeconds(value, 1, 7 * 24 * 3600);
      if (!number)
        return fail("--seconds and --minutes need a positive number");
      options.faultSeconds = arg == "--minutes" ? *number * 60 : *number;
      ++i;
    } else if (arg == "--seed" && value != nullptr) {
      const auto number = tools::ParseInt(value, 0, 2147483647);
      if (!number)
        return fail("--seed needs a number 0-2147483647");
      options.seed = static_cast<uint32_t>(*number);
      options.seedGiven = true;
      ++i;
    } else if (arg == "--kills" && value != nullptr) {
      const auto number = tools::ParseInt(value, 0, 1000);
      if (!number)
        return fail("--kills needs a number 0-1000");
      options.kills = *number;
      ++i;
    } else if (arg == "--stops" && value != nullptr) {
      const auto number = tools::ParseInt(value, 0, 1000);
      if (!number)
        return fail("--stops needs a number 0-1000");
      options.stops = *number;
      ++i;
    } else if (arg == "--round-seconds" && value != nullptr) {
      const auto number = tools::ParseSeconds(value, kShortestRoundSeconds, 3600);
      if (!number)
        return fail("--round-seconds needs a number of seconds 1.5-3600");
      options.roundSeconds = *number;
      ++i;
    } else if (arg == "--home" && value != nullptr) {
      options.home = value;
      ++i;
    } else if (arg == "--driver" && value != nullptr) {
      options.driver = value;
      ++i;
    } else if (arg == "--library" && value != nullptr) {
      options.library = value;
      ++i;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("tessar_soak %s\n", kProgramVersion);
      return 0;
    } else {
      std::fprintf(stderr, "tessar_soak: unknown option or missing value: %s\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }
  if (!options.seedGiven)
    options.seed = static_cast<uint32_t>(std::random_device{}() & 0x7FFFFFFF);
  gVerbose = options.verbose;
  signal(SIGPIPE, SIG_IGN);
  return Soak(options).Run();
}
