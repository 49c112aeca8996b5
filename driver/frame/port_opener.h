// Opens the receiver port again after an open failed: the port missing (a
// USB adapter not yet there, a receiver powered after a power cut), held by
// another program, or a receiver that did not answer. Attempts follow at
// growing intervals (2 s, doubling up to 10 s) until one succeeds or the
// series is cancelled (the operator stops the port, the driver stops).
//
// An open waits for the receiver's first answer, up to about 1.6 s when it
// is silent, so the attempts run on a thread of their own and the driver's
// ticks never wait for them; the main thread collects the opened session
// with Poll(). Nothing else uses the library while an attempt runs: the
// driver has no session then. A session that opens after its series was
// cancelled is closed again on that thread.
//
// A failed open keeps nothing (the library releases what it allocated), so a
// series of any length holds no more memory than its first attempt.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"

struct CommSession;

namespace tessar {

class PortOpener {
 public:
  struct Settings {
    uint64_t firstRetryMs = 2000;
    uint64_t mostRetryMs = 10000;
    // False: attempts run inside Poll() on the caller's thread, when due by
    // the clock (tests with a fake receiver and a driven clock).
    bool background = true;
  };
  using Open = std::function<CommSession*(int port, int* error)>;
  using Close = std::function<void(CommSession* session)>;

  PortOpener(const platform::Clock& clock, Open open, Close close, Settings settings);
  ~PortOpener();
  PortOpener(const PortOpener&) = delete;
  PortOpener& operator=(const PortOpener&) = delete;

  // Starts a series for `port` after an open that just failed; its first
  // attempt comes after firstRetryMs. Replaces a series that runs.
  void Begin(int port);
  // Ends the series; returns at once, also while an attempt is in progress.
  void Cancel();
  // Ends the series for good and waits for an attempt in progress; a
  // session opened and not yet collected is closed. Nothing starts after it.
  void Stop();
  // The session a series opened, once; null otherwise. Main thread.
  CommSession* Poll();

  // A series runs (its port is not open yet).
  bool Retrying() const;
  // Attempts made in the current or last series.
  uint32_t Attempts() const;
  // The delay before the attempt after this one, from the number made so far.
  static uint64_t DelayAfter(uint32_t attempts, const Settings& settings);

 private:
  // Runs one attempt with the lock released; the lock is held on return.
  void Attempt(std::unique_lock<std::mutex>& lock);
  void WorkerLoop();

  const platform::Clock& clock_;
  Open open_;
  Close close_;
  Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
  bool stopping_ = false;
  bool active_ = false;
  // Counts series, so an attempt knows whether it still belongs to the one
  // that runs when it returns.
  uint64_t generation_ = 0;
  int port_ = 0;
  uint32_t attempts_ = 0;
  uint64_t dueMs_ = 0;
  CommSession* opened_ = nullptr;
};

}  // namespace tessar
