/*
 * Wraps non-blocking IPv4 sockets for outgoing connections and a listener. Every wait is a poll
 * against a deadline and an optional WakeSignal descriptor, so a stop request cancels it.
 * TcpConnection connects with a timeout and reads or writes until a deadline, turning errno into
 * IoResult values. TcpListener binds, records the port it got and accepts, keeping a duplicate of
 * its own descriptor in reserve so that running out of descriptors can still shed one waiting
 * connection.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tessar::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left becomes 1 and poll still waits instead of returning at once; a passed
// deadline gives 0.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

SteadyClock::time_point DeadlineAfter(uint32_t ms) {
  return SteadyClock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

bool IsIpv4Address(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

namespace {

// A dotted address is used as it is; a name is resolved to IPv4 only and its first result taken.
// The port is set either way.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in& address, std::string* error) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1)
    return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    if (error)
      *error = "cannot resolve " + host + ": " + gai_strerror(status);
    return false;
  }
  address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Waits until `fd` has `events`: kOk, kTimeout, kError, or kCancelled when
// the stop signal is set first.
IoResult WaitWithStop(int fd, short events, const WakeSignal* stop, int timeoutMs) {
  // A null stop gives descriptor -1, which poll ignores.
  pollfd fds[2] = {{fd, events, 0}, {stop ? stop->Descriptor() : -1, POLLIN, 0}};
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int ready = poll(fds, 2, MsLeft(deadline));
    if (ready < 0) {
      // EINTR polls again with only the time still left before the deadline.
      if (errno == EINTR)
        continue;
      return IoResult::kError;
    }
    // The stop descriptor is checked first, so a stop that arrives together with data still
    // cancels.
    if (fds[1].revents != 0)
      return IoResult::kCancelled;
    // An error or hang-up on fd also comes back as kOk; the next recv or send reports it.
    return ready == 0 ? IoResult::kTimeout : IoResult::kOk;
  }
}

}  // namespace

TcpConnection::~TcpConnection() {
  Close();
}

void TcpConnection::Close() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

void TcpConnection::Reset() {
  if (fd_ >= 0) {
    // Linger on with zero time makes close send a reset and drop unsent data.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  Close();
}

void TcpConnection::SetSendBufferBytes(int bytes) {
  if (fd_ >= 0)
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

IoResult TcpConnection::WaitFor(short events, int timeoutMs) {
  return WaitWithStop(fd_, events, stop_, timeoutMs);
}

bool TcpConnection::HasDataWaiting() {
  return fd_ >= 0 && WaitFor(POLLIN, 0) == IoResult::kOk;
}

bool TcpConnection::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                            std::string* error) {
  Close();
  sockaddr_in address{};
  if (!Resolve(host, port, address, error))
    return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    if (error)
      *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A non-blocking connect normally fails with EINPROGRESS; completion is awaited as writability,
  // and SO_ERROR then holds the outcome, such as ECONNREFUSED.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      if (error)
        *error = std::string("connect: ") + std::strerror(errno);
      Close();
      return false;
    }
    const IoResult waited = WaitFor(POLLOUT, static_cast<int>(timeoutMs));
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (waited == IoResult::kOk)
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &socketError, &length);
    if (waited != IoResult::kOk || socketError != 0) {
      if (error)
        *error = waited == IoResult::kTimeout ? "connect: timed out"
                 : waited == IoResult::kCancelled
                     ? "connect: stopped"
                     : std::string("connect: ") + std::strerror(socketError);
      Close();
      return false;
    }
  }
  return true;
}

IoResult TcpConnection::ReadExact(uint8_t* data, size_t size, uint32_t timeoutMs,
                                  size_t& received) {
  received = 0;
  if (fd_ < 0)
    return IoResult::kClosed;
  // One deadline covers the whole read: with 1000 ms, a wait entered after 700 ms gets about 300
  // ms. received counts the bytes read even on failure.
  const auto deadline = DeadlineAfter(timeoutMs);
  while (received < size) {
    const ssize_t n = recv(fd_, data + received, size - received, 0);
    if (n > 0) {
      received += static_cast<size_t>(n);
      continue;
    }
    if (n == 0)
      return IoResult::kClosed;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return IoResult::kError;
    const IoResult waited = WaitFor(POLLIN, MsLeft(deadline));
    if (waited != IoResult::kOk)
      return waited;
  }
  return IoResult::kOk;
}

IoResult TcpConnection::ReadSome(uint8_t* data, size_t size, uint32_t timeoutMs, size_t& received) {
  received = 0;
  if (fd_ < 0)
    return IoResult::kClosed;
  // Waits once, then returns what a single recv gives, which may be fewer than size bytes.
  const IoResult waited = WaitFor(POLLIN, static_cast<int>(timeoutMs));
  if (waited != IoResult::kOk)
    return waited;
  for (;;) {
    const ssize_t n = recv(fd_, data, size, 0);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return IoResult::kOk;
    }
    if (n == 0)
      return IoResult::kClosed;
    if (errno == EINTR)
      continue;
    // EAGAIN after a poll that reported data is returned as a timeout, not an error.
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::kTimeout : IoResult::kError;
  }
}

IoResult TcpConnection::WriteAll(const uint8_t* data, size_t size, uint32_t timeoutMs) {
  if (fd_ < 0)
    return IoResult::kClosed;
  const auto deadline = DeadlineAfter(timeoutMs);
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL: a peer that has gone is an error result, not SIGPIPE.
    const ssize_t n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    // A peer that has closed or reset gives kClosed, kept apart from other errors.
    if (errno == EPIPE || errno == ECONNRESET)
      return IoResult::kClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return IoResult::kError;
    const IoResult waited = WaitFor(POLLOUT, MsLeft(deadline));
    if (waited != IoResult::kOk)
      return waited;
  }
  return IoResult::kOk;
}

TcpListener::~TcpListener() {
  Close();
}

bool TcpListener::Listen(const std::string& address, uint16_t port, std::string* error,
                         int backlog) {
  Close();
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    if (error)
      *error = "not an IPv4 address: " + address;
    return false;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      listen(fd_, backlog) != 0) {
    if (error)
      *error =
          "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // Reading the bound address back gives the port the kernel chose when port 0 was asked for.
  socklen_t length = sizeof bound;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  // A second descriptor of the listener itself: it costs no other resource.
  spare_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  return true;
}

AcceptedConnection TcpListener::AcceptNext() {
  using Outcome = AcceptedConnection::Outcome;
  AcceptedConnection accepted;
  // Without a socket, and further down when no connection waits, accepted is returned with its
  // default outcome.
  if (fd_ < 0)
    return accepted;
  sockaddr_in peer{};
  for (;;) {
    socklen_t length = sizeof peer;
    const int client =
        accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted.outcome = Outcome::kAccepted;
      accepted.descriptor = client;
      accepted.peerAddress = ntohl(peer.sin_addr.s_addr);
      return accepted;
    }
    const int error = errno;
    switch (error) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return accepted;
      // Linux passes network errors of the new connection on to accept; the
      // connection is gone, the next one may be taken.
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        accepted.outcome = Outcome::kGone;
        return accepted;
      case EMFILE:
      case ENFILE:
        accepted.reason = std::strerror(error);
        // The spare descriptor makes room for one accept; the connection is
        // closed at once and the spare taken back, which the freed number
        // makes possible unless another thread took it meanwhile.
        if (spare_ >= 0) {
          close(spare_);
          spare_ = -1;
          length = sizeof peer;
          const int shed = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
          const int shedError = errno;
          if (shed >= 0) {
            close(shed);
            accepted.outcome = Outcome::kShed;
            accepted.peerAddress = ntohl(peer.sin_addr.s_addr);
          } else if (shedError == EMFILE || shedError == ENFILE) {
            accepted.outcome = Outcome::kNoDescriptor;
          } else {
            // The connection went away before this accept: kNoneWaiting when the queue is empty,
            // kGone for any other error.
            accepted.outcome = shedError == EAGAIN || shedError == EWOULDBLOCK
                                   ? Outcome::kNoneWaiting
                                   : Outcome::kGone;
          }
          // The spare is taken back in every branch. If this dup fails, spare_ stays -1 and the
          // next EMFILE only tries once more to get one.
          spare_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
          return accepted;
        }
        spare_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        accepted.outcome = Outcome::kNoDescriptor;
        return accepted;
      default:
        accepted.outcome = Outcome::kFailed;
        accepted.reason = std::strerror(error);
        return accepted;
    }
  }
}

// Returns the new descriptor, or -1 with errno from accept4. Unlike AcceptNext it retries nothing
// and does not record the peer address.
int TcpListener::AcceptWaiting() {
  if (fd_ < 0)
    return -1;
  const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client >= 0) {
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return client;
}

IoResult TcpListener::WaitForClient(const WakeSignal* stop, uint32_t timeoutMs) {
  if (fd_ < 0)
    return IoResult::kClosed;
  return WaitWithStop(fd_, POLLIN, stop, static_cast<int>(timeoutMs));
}

void TcpListener::Close() {
  if (spare_ >= 0)
    close(spare_);
  spare_ = -1;
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

void EndConnection(int descriptor) {
  // shutdown ends both directions without closing, so the descriptor stays valid and its owner
  // still closes it.
  if (descriptor >= 0)
    shutdown(descriptor, SHUT_RDWR);
}

}  // namespace tessar::platform
