// The local TCP service: a listener on one IPv4 address (every local one
// unless configured otherwise; port 8901 unless configured otherwise) and one
// thread per client. A connection from an address the allow list does not
// name is closed at once; any other receives the greeting before anything is
// read, then each of its lines is handled against the state all clients
// share. The number of clients is capped in all and per address, and a
// newcomer from an address holding no connection is always served (see
// peer_access.h). When the process runs out of descriptors the listener sheds
// waiting connections and looks again only a few times a second. Stopping
// stops listening, closes every client and waits for every client thread; no
// wait depends on a client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "netlink/local_service_lines.h"
#include "netlink/peer_access.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "platform/wake_signal.h"

namespace tessar {

inline constexpr uint16_t kLocalServicePort = 8901;

class LocalService {
 public:
  struct Settings {
    // Every local IPv4 address; tests narrow it to the loopback address.
    std::string address = "0.0.0.0";
    // The addresses whose connections are served; empty: every address.
    PeerAllowList allow;
    // Clients served at once, in all and from one address; a newcomer
    // beyond either cap takes the place of an idle client (peer_access.h),
    // so a flood of connections cannot exhaust the driver's threads.
    size_t mostClients = kMostClients;
    size_t mostClientsPerAddress = PerAddressCapOf(kMostClients);
    // How long the listener is left alone after the process ran out of
    // descriptors (or the system could not take a connection).
    uint32_t backOffMs = 250;
    // Where the lines about refused and closed connections go; none:
    // standard error.
    AccessReports::Sink report;
    // How long the greeting may wait for room on a new connection.
    uint32_t greetingWaitMs = 2000;
    // A client's send buffer in bytes; 0 leaves it to the system.
    int clientSendBufferBytes = 0;
    // Counts the messages queued and the repeats for the metrics as well.
    DriverMetrics* metrics = nullptr;
    // Waits until everything up to a ticket is stored durably; false when
    // `stop` was set first. Answers leave only after it said true. None: the
    // records are taken as stored when kept.
    std::function<bool(uint64_t ticket, const platform::WakeSignal* stop)> waitDurable;
    // A held line is tried again after this long.
    uint32_t holdRetryMs = 50;
  };

  LocalService(const platform::Clock& clock, LocalServiceState::PutRecord put,
               std::atomic<int32_t>& messageCounter, std::atomic<int32_t>& duplicateCounter);
  LocalService(const platform::Clock& clock, LocalServiceState::PutRecord put,
               std::atomic<int32_t>& messageCounter, std::atomic<int32_t>& duplicateCounter,
               Settings settings);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Listens on `port` (0 picks a free one) and starts accepting; false, with
  // the reason in *error, when the port cannot be had.
  bool Start(uint16_t port, std::string* error);
  // Stops listening, closes every client and waits for their threads.
  void Stop();
  bool Running() const { return acceptThread_.joinable(); }
  uint16_t Port() const { return listener_.Port(); }
  // Clients connected now.
  size_t ClientCount() const { return connected_.load(); }
  // Connections taken from the listener so far, served, refused or shed.
  uint64_t ConnectionsTaken() const { return taken_.load(); }
  // Seconds of CPU the accept thread has used; -1 when it does not run.
  double AcceptThreadCpuSeconds();
  LocalServiceState& State() { return state_; }

 private:
  struct Client {
    uint32_t address = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    // When its bytes last arrived, or its lines last stopped waiting; busy
    // while its lines are handled, held or wait to be stored.
    std::atomic<uint64_t> lastActiveMs{0};
    std::atomic<bool> busy{false};
    // Set when it is closed to make room for a newcomer.
    std::atomic<bool> closing{false};
    // The connection's descriptor until the client thread closes it; the
    // accept thread ends the connection under this guard, never after the
    // descriptor is closed (its number could be another file's by then).
    std::mutex guard;
    int descriptor = -1;
  };

  void AcceptClients();
  // Takes what waits on the listener; true when the listener is to be left
  // alone for a while (no descriptor, or too many clients still closing).
  bool TakeWaitingConnections();
  void Admit(int descriptor, uint32_t address);
  void Refuse(int descriptor, TcpRefusal reason, const std::string& text);
  // Closes an idle client, if one must go, so that a newcomer from `address` has room.
  void MakeRoomFor(uint32_t address);
  void ReapFinishedClients();
  void Serve(Client& client);

  const platform::Clock& clock_;
  Settings settings_;
  LocalServiceState state_;
  AccessReports reports_;
  platform::WakeSignal stop_;
  platform::TcpListener listener_;
  std::thread acceptThread_;
  // Touched by the accept thread while it runs, and by Stop() after it ended.
  std::list<std::unique_ptr<Client>> clients_;
  std::atomic<size_t> connected_{0};
  std::atomic<uint64_t> taken_{0};
};

}  // namespace tessar
