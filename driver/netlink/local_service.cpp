#include "netlink/local_service.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/thread_cpu.h"

namespace tessar {
namespace {

// Pending connections the listener holds: room for hundreds of clients that
// connect at the same moment.
constexpr int kListenBacklog = 256;
// How often the accept thread wakes to join the threads of gone clients.
constexpr uint32_t kReapIntervalMs = 1000;
// A client's read wait; the stop signal ends it at once, a timeout only
// starts the next wait.
constexpr uint32_t kReadWaitMs = 60000;
constexpr size_t kReadChunk = 4096;

}  // namespace

LocalService::LocalService(const platform::Clock& clock, LocalServiceState::PutRecord put,
                           std::atomic<int32_t>& messageCounter,
                           std::atomic<int32_t>& duplicateCounter)
    : LocalService(clock, std::move(put), messageCounter, duplicateCounter, Settings{}) {}

LocalService::LocalService(const platform::Clock& clock, LocalServiceState::PutRecord put,
                           std::atomic<int32_t>& messageCounter,
                           std::atomic<int32_t>& duplicateCounter, Settings settings)
    : clock_(clock),
      settings_(std::move(settings)),
      state_(std::move(put), messageCounter, duplicateCounter, settings_.metrics),
      reports_(clock, settings_.report) {}

LocalService::~LocalService() {
  Stop();
}

bool LocalService::Start(uint16_t port, std::string* error) {
  if (Running())
    return true;
  stop_.Reset();
  if (!listener_.Listen(settings_.address, port, error, kListenBacklog))
    return false;
  acceptThread_ = std::thread([this] { AcceptClients(); });
  return true;
}

void LocalService::Stop() {
  if (!Running())
    return;
  // The stop signal ends the accept wait and every client's read and write.
  stop_.Set();
  acceptThread_.join();
  listener_.Close();
  for (auto& client : clients_)
    client->thread.join();
  clients_.clear();
}

double LocalService::AcceptThreadCpuSeconds() {
  return Running() ? platform::ThreadCpuSeconds(acceptThread_.native_handle()) : -1;
}

void LocalService::AcceptClients() {
  bool leaveAlone = false;
  for (;;) {
    if (leaveAlone) {
      // Short of descriptors (or of room while closed clients end): waiting
      // connections were shed or stay queued, and the listener is looked at
      // again only after the back-off, so the thread wakes a few times a
      // second at most instead of spinning on a connection it cannot take.
      if (stop_.Wait(settings_.backOffMs))
        break;
    } else {
      const platform::IoResult waited = listener_.WaitForClient(&stop_, kReapIntervalMs);
      if (waited == platform::IoResult::kCancelled || waited == platform::IoResult::kError ||
          waited == platform::IoResult::kClosed)
        break;
      if (waited != platform::IoResult::kOk) {
        ReapFinishedClients();
        reports_.Flush();
        continue;
      }
    }
    ReapFinishedClients();
    reports_.Flush();
    leaveAlone = TakeWaitingConnections();
  }
}

bool LocalService::TakeWaitingConnections() {
  using Outcome = platform::AcceptedConnection::Outcome;
  bool shed = false;
  // Bounded, so that the reaping and the reports get their turn in a flood.
  for (int taken = 0; taken < kListenBacklog; ++taken) {
    if (clients_.size() >= settings_.mostClients + kMostClosing) {
      ReapFinishedClients();
      if (clients_.size() >= settings_.mostClients + kMostClosing)
        return true;
    }
    const platform::AcceptedConnection accepted = listener_.AcceptNext();
    switch (accepted.outcome) {
      case Outcome::kAccepted:
        ++taken_;
        Admit(accepted.descriptor, accepted.peerAddress);
        break;
      case Outcome::kNoneWaiting:
        return shed;
      case Outcome::kGone:
        break;
      case Outcome::kShed:
        ++taken_;
        shed = true;
        if (settings_.metrics != nullptr)
          CountRefusal(*settings_.metrics, TcpRefusal::kNoDescriptor);
        reports_.Report(platform::Severity::kError,
                        "local TCP service closed a connection from " +
                            Ipv4Text(accepted.peerAddress) + " at once: no descriptor is free (" +
                            accepted.reason + "); raise LimitNOFILE or find what holds them");
        break;
      case Outcome::kNoDescriptor:
        reports_.Report(platform::Severity::kError,
                        "local TCP service cannot take a waiting connection: no descriptor is "
                        "free (" +
                            accepted.reason + "); it waits until one is");
        return true;
      case Outcome::kFailed:
        reports_.Report(platform::Severity::kError,
                        "local TCP service cannot take a waiting connection (" + accepted.reason +
                            "); it waits");
        return true;
    }
  }
  return shed;
}

void LocalService::Refuse(int descriptor, TcpRefusal reason, const std::string& text) {
  // Closed at once, before any greeting.
  platform::TcpConnection refused(descriptor, nullptr);
  if (settings_.metrics != nullptr)
    CountRefusal(*settings_.metrics, reason);
  reports_.Report(platform::Severity::kWarning, text);
}

void LocalService::Admit(int descriptor, uint32_t address) {
  if (!settings_.allow.Allows(address)) {
    Refuse(descriptor, TcpRefusal::kNotAllowed,
           "local TCP service refused a connection from " + Ipv4Text(address) +
               ": TcpAllow does not name it");
    return;
  }
  MakeRoomFor(address);
  auto client = std::make_unique<Client>();
  client->address = address;
  client->descriptor = descriptor;
  client->lastActiveMs = clock_.MonotonicMs();
  Client& served = *client;
  try {
    client->thread = std::thread([this, &served] { Serve(served); });
  } catch (const std::system_error& e) {
    // No thread to be had: the client is closed, the service goes on.
    Refuse(descriptor, TcpRefusal::kNoThread,
           "local TCP service closed a connection from " + Ipv4Text(address) +
               " at once: no thread could be started for it (" + e.what() + ")");
    return;
  }
  clients_.push_back(std::move(client));
}

void LocalService::MakeRoomFor(uint32_t address) {
  std::vector<ServedClient> served;
  std::vector<Client*> live;
  for (const auto& client : clients_) {
    if (client->done.load() || client->closing.load())
      continue;
    served.push_back({client->address, client->lastActiveMs.load(), client->busy.load()});
    live.push_back(client.get());
  }
  const std::optional<size_t> chosen =
      ClientToClose(served, address, {settings_.mostClients, settings_.mostClientsPerAddress});
  if (!chosen)
    return;
  Client& closing = *live[*chosen];
  size_t held = 0;
  for (const ServedClient& client : served)
    held += client.address == closing.address ? 1 : 0;
  closing.closing = true;
  {
    std::lock_guard<std::mutex> lock(closing.guard);
    platform::EndConnection(closing.descriptor);
  }
  if (settings_.metrics != nullptr)
    Count(settings_.metrics->tcpClosedForRoom);
  const uint64_t now = clock_.MonotonicMs();
  const uint64_t idleSeconds =
      now > served[*chosen].lastActiveMs ? (now - served[*chosen].lastActiveMs) / 1000 : 0;
  reports_.Report(platform::Severity::kWarning,
                  "local TCP service closed a connection from " + Ipv4Text(closing.address) +
                      " (idle for " + std::to_string(idleSeconds) + " s; the address held " +
                      std::to_string(held) + " connections) to make room for one from " +
                      Ipv4Text(address));
}

void LocalService::ReapFinishedClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalService::Serve(Client& client) {
  ++connected_;
  {
    platform::TcpConnection connection(client.descriptor, &stop_);
    if (settings_.clientSendBufferBytes > 0)
      connection.SetSendBufferBytes(settings_.clientSendBufferBytes);
    const std::string greeting = GreetingOf(clock_.LocalNow());
    // Errors while sending are ignored: the client's lines are read all the same.
    connection.WriteAll(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size(),
                        settings_.greetingWaitMs);
    LineReader reader;
    uint8_t chunk[kReadChunk];
    std::string answers;
    uint64_t ticket = 0;
    bool stopped = false;
    // The answers collected so far leave once every line before them is
    // stored: the lines of one chunk share one wait (and, with other
    // clients' lines, one sync). Answers never wait for room: a client that
    // does not read them loses them, and every other client goes on.
    const auto flush = [&] {
      if (ticket != 0 && settings_.waitDurable && !settings_.waitDurable(ticket, &stop_)) {
        stopped = true;
        return;
      }
      ticket = 0;
      if (!answers.empty())
        connection.WriteAll(reinterpret_cast<const uint8_t*>(answers.data()), answers.size(), 0);
      answers.clear();
    };
    const auto handle = [&](std::string_view line) {
      bool counted = false;
      while (!stopped && !client.closing.load()) {
        const LocalServiceState::LineOutcome outcome = state_.Handle(line);
        if (!outcome.held) {
          answers += outcome.answer;
          ticket = std::max(ticket, outcome.ticket);
          return;
        }
        // Nothing can be accepted now: this client's lines wait, unanswered,
        // until something can; the lines before it are answered first.
        if (!counted && settings_.metrics != nullptr)
          Count(settings_.metrics->acceptHeld);
        counted = true;
        flush();
        if (!stopped && stop_.Wait(settings_.holdRetryMs))
          stopped = true;
      }
      // Closed to make room while held: the line stays unanswered.
      if (client.closing.load())
        stopped = true;
    };
    for (;;) {
      size_t received = 0;
      const platform::IoResult result =
          connection.ReadSome(chunk, sizeof chunk, kReadWaitMs, received);
      if (result == platform::IoResult::kTimeout)
        continue;
      if (result != platform::IoResult::kOk)
        break;
      // Busy until the answers of this chunk have left: a client whose lines
      // are held or wait to be stored is not idle, however long that takes.
      client.busy = true;
      reader.Feed(chunk, received, handle);
      if (!stopped)
        flush();
      client.lastActiveMs = clock_.MonotonicMs();
      client.busy = false;
      if (stopped)
        break;
    }
    std::lock_guard<std::mutex> lock(client.guard);
    client.descriptor = -1;
    connection.Close();
  }
  --connected_;
  client.done = true;
}

}  // namespace tessar
