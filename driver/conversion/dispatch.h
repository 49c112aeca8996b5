// How the conversion reaches the server session: the posting of packets, the
// online flag and the session thread as that link.
#pragma once

#include <atomic>
#include <cstdint>

#include "netlink/Unit7.h"

namespace tessar {

// What the conversion needs of the server session.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  virtual bool Online() const = 0;
  virtual PostResult PostPacket(int32_t code, const Bytes& payload) = 0;
};

// The session thread as a ServerLink. The session is attached after it has
// been created (its confirmations go to the conversion); until then the link
// is offline.
class SessionLink : public ServerLink {
 public:
  void Attach(cl* session) { session_.store(session); }
  bool Online() const override;
  PostResult PostPacket(int32_t code, const Bytes& payload) override;

 private:
  std::atomic<cl*> session_{nullptr};
};

}  // namespace tessar
