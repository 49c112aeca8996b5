/*
 * Counts every CommSession constructed and not yet destroyed, and starts each new session with the
 * default link timeouts. CreateSession allocates without throwing and records the session in a
 * function-local static registry; if recording it throws, the session is deleted and null
 * returned. DestroySession removes the session from the registry, then deletes it. When the
 * registry is destroyed at static teardown, it deletes only the sessions whose serial port is null
 * and whose two threads no longer exist; the rest are left allocated.
 */
#include "session.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Raised in the constructor and lowered in the destructor, so sessions deleted by the registry at
// teardown are also counted down.
std::atomic<size_t> liveSessions{0};

}  // namespace

CommSession::CommSession() {
  for (size_t i = 0; i < timeouts.size(); ++i)
    timeouts[i] = zntlink::kDefaultLinkTimeouts[i];
  liveSessions.fetch_add(1);
}

CommSession::~CommSession() {
  liveSessions.fetch_sub(1);
}

// Each counter is loaded on its own, so under a running LINK thread the fields are not one
// consistent snapshot.
LinkStatistics CommSession::Statistics() const {
  LinkStatistics s{};
  s.TxFrm = statistics[zntlink::kTxFrm];
  s.RxFrm = statistics[zntlink::kRxFrm];
  s.Crc = statistics[zntlink::kCrc];
  s.TmOut = statistics[zntlink::kTmOut];
  s.Link = statistics[zntlink::kLink];
  s.Msg = statistics[zntlink::kMsg];
  return s;
}

namespace zntlink {
namespace {

// Keeps every session handed out, so that handles stay valid for the life of
// the library; at unload the closed ones are released.
class SessionRegistry {
 public:
  ~SessionRegistry() {
    std::lock_guard lock(mutex_);
    for (CommSession* session : sessions_) {
      // A session that still has a port or a live thread is never deleted here, since those
      // threads may still be using it.
      if (!session->serialPort && !session->linkThread.Exists() && !session->modemThread.Exists()) {
        delete session;
      }
    }
  }
  void Add(CommSession* session) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
  }
  void Remove(CommSession* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  }

 private:
  std::mutex mutex_;
  std::vector<CommSession*> sessions_;
};

SessionRegistry& Registry() {
  static SessionRegistry registry;
  return registry;
}

}  // namespace

CommSession* CreateSession() {
  CommSession* session = new (std::nothrow) CommSession();
  if (session == nullptr)
    return nullptr;
  try {
    Registry().Add(session);
  } catch (...) {
    delete session;
    return nullptr;
  }
  return session;
}

void DestroySession(CommSession* session) {
  Registry().Remove(session);
  delete session;
}

size_t LiveSessionsForTesting() {
  return liveSessions.load();
}

}  // namespace zntlink
