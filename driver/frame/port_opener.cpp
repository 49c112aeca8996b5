/*
 * Opens the receiver port with retries whose delay doubles up to a cap. The attempts run either on
 * a worker thread of its own or inside Poll on the caller's thread. Begin starts a round for one
 * port, while Cancel and Stop end it. A session that opens is parked until Poll hands it over.
 * Begin, Cancel and Stop each bump a generation counter, so an attempt that ran unlocked can tell
 * it was superseded and close its session. Once Stop has run, Begin does nothing.
 */
#include "frame/port_opener.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tessar {

PortOpener::PortOpener(const platform::Clock& clock, Open open, Close close, Settings settings)
    : clock_(clock), open_(std::move(open)), close_(std::move(close)), settings_(settings) {}

PortOpener::~PortOpener() {
  Stop();
}

// Stopping is final: stopping_ is never reset. The worker is joined before the parked session is
// closed, so it cannot park a new one afterwards.
void PortOpener::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    active_ = false;
    ++generation_;
  }
  changed_.notify_all();
  if (worker_.joinable())
    worker_.join();
  // A session opened but never collected: nobody will use it.
  if (CommSession* stale = std::exchange(opened_, nullptr))
    close_(stale);
}

// Example with firstRetryMs 500 and mostRetryMs 8000: attempts 0 or 1 give 500, 2 gives 1000 and 5
// gives 8000. Above that the loop stops doubling at the cap, so large counts cannot overflow.
uint64_t PortOpener::DelayAfter(uint32_t attempts, const Settings& settings) {
  uint64_t delay = settings.firstRetryMs;
  for (uint32_t i = 1; i < attempts && delay < settings.mostRetryMs; ++i)
    delay *= 2;
  return std::min(delay, settings.mostRetryMs);
}

void PortOpener::Begin(int port) {
  CommSession* stale = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    stale = std::exchange(opened_, nullptr);
    ++generation_;
    active_ = true;
    port_ = port;
    attempts_ = 0;
    // Even the first attempt waits firstRetryMs; it is not made at once.
    dueMs_ = clock_.MonotonicMs() + DelayAfter(1, settings_);
    // The worker is started once, on the first Begin, and then serves every later round.
    if (settings_.background && !worker_.joinable())
      worker_ = std::thread([this] { WorkerLoop(); });
  }
  changed_.notify_all();
  if (stale != nullptr)
    close_(stale);
}

void PortOpener::Cancel() {
  CommSession* stale = nullptr;
  {
    std::lock_guard lock(mutex_);
    active_ = false;
    ++generation_;
    stale = std::exchange(opened_, nullptr);
  }
  changed_.notify_all();
  if (stale != nullptr)
    close_(stale);
}

// In background mode this only collects a parked session. Otherwise it may run open_ here,
// blocking the caller for as long as the open takes.
CommSession* PortOpener::Poll() {
  std::unique_lock lock(mutex_);
  if (!settings_.background && active_ && clock_.MonotonicMs() >= dueMs_)
    Attempt(lock);
  return std::exchange(opened_, nullptr);
}

bool PortOpener::Retrying() const {
  std::lock_guard lock(mutex_);
  return active_;
}

uint32_t PortOpener::Attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void PortOpener::Attempt(std::unique_lock<std::mutex>& lock) {
  const uint64_t generation = generation_;
  const int port = port_;
  ++attempts_;
  // The lock is released during open_, so Cancel, Stop and Retrying never wait on a slow open.
  lock.unlock();
  int error = 0;
  CommSession* session = open_(port, &error);
  lock.lock();
  if (generation != generation_) {
    // Cancelled or replaced meanwhile: the session is nobody's.
    if (session != nullptr) {
      lock.unlock();
      close_(session);
      lock.lock();
    }
    return;
  }
  if (session != nullptr) {
    opened_ = session;
    active_ = false;
    return;
  }
  // From the end of the attempt: an open that waited for a silent receiver
  // has used part of the interval already, and the receiver gets its pause.
  dueMs_ = clock_.MonotonicMs() + DelayAfter(attempts_ + 1, settings_);
}

void PortOpener::WorkerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!active_) {
      // Begin, Cancel and Stop notify after each change. A spurious wakeup just goes round the
      // loop and checks again.
      changed_.wait(lock);
      continue;
    }
    const uint64_t now = clock_.MonotonicMs();
    if (now < dueMs_) {
      // The wait also ends on a notify, so a new round with a different due time is picked up at
      // once.
      changed_.wait_for(lock, std::chrono::milliseconds(dueMs_ - now));
      continue;
    }
    Attempt(lock);
  }
}

}  // namespace tessar
