/*
 * MemoryPort implements SerialPort over a MemoryLine shared with the test, and all state lives in
 * that line under its one mutex. A write is handed to the line's receiver simulator, whose answer
 * is appended to the input queue that reads drain. The condition variable `changed` wakes blocked
 * reads, event waits and WaitForHeldRead whenever a setting changes. MemoryPortInstaller's opener
 * gives out a MemoryPort only for its own port number, and only while the line is present and not
 * already open. MemoryLine's setters let a test inject bytes or events, stall or slow reads, and
 * make writes, reads or the whole device fail.
 */
#include "memory_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace zntlink::testing {
namespace {

// Each port remembers the unplug count at its open, so once the device is unplugged this port
// stays failed even after SetPresent(true).
class MemoryPort : public SerialPort {
 public:
  // Called with the line's mutex held.
  explicit MemoryPort(std::shared_ptr<MemoryLine> line)
      : line_(std::move(line)), unplugsAtOpen_(line_->unplugs) {}
  ~MemoryPort() override { Close(); }

  uintptr_t Handle() const override { return 0x1234; }
  PortTimeouts SaveTimeouts() override { return {}; }
  // The rate is stored even when refused, so LastBaudRate shows 0 or 4000001 although the call
  // returned false.
  bool ApplyLineSettings(uint32_t baudRate) override {
    std::lock_guard lock(line_->mutex);
    line_->baudRate = baudRate;
    return baudRate > 0 && baudRate <= 4000000;
  }
  void SetTimeouts(const PortTimeouts& timeouts) override {
    std::lock_guard lock(line_->mutex);
    line_->timeouts = timeouts;
  }
  void Purge(uint32_t flags) override {
    std::lock_guard lock(line_->mutex);
    // Only the receive flags clear anything; writes never queue, so a transmit purge has nothing
    // to drop.
    if (flags & (kPurgeRxAbort | kPurgeRxClear))
      line_->input.clear();
  }
  // No line errors are ever reported; the queued count is the input still waiting to be read.
  uint32_t ClearErrors(uint32_t* queued) override {
    std::lock_guard lock(line_->mutex);
    *queued = static_cast<uint32_t>(line_->input.size());
    return 0;
  }
  WriteResult Write(const uint8_t* data, uint32_t length) override {
    {
      std::lock_guard lock(line_->mutex);
      if (Gone()) {
        failed_ = true;
        return {WriteOutcome::kFailedAtStart, 0};
      }
      // With writeFailuresLeft at -1 the countdown never reaches 0, so the failure lasts until
      // FailWrites is called again. With FailWrites(kFailedAtStart, 2) the first write leaves 1,
      // the second leaves 0 and resets writeFailure, and the third write goes through. An
      // incomplete write does not mark the device failed.
      if (line_->writeFailure != WriteOutcome::kComplete) {
        const WriteOutcome failure = line_->writeFailure;
        if (line_->writeFailuresLeft > 0 && --line_->writeFailuresLeft == 0)
          line_->writeFailure = WriteOutcome::kComplete;
        if (failure != WriteOutcome::kIncomplete)
          failed_ = true;
        return {failure, 0};
      }
    }
    // The mutex is released while the simulator handles the bytes and taken again to append its
    // answer, so other threads can use the line meanwhile.
    std::vector<uint8_t> answer;
    line_->receiver.Receive(data, length, answer);
    std::lock_guard lock(line_->mutex);
    line_->input.insert(line_->input.end(), answer.begin(), answer.end());
    return {WriteOutcome::kComplete, length};
  }
  int Read(uint8_t* buffer, uint32_t capacity) override {
    std::unique_lock lock(line_->mutex);
    // The hold is checked first, and heldReads is raised with a notify, so WaitForHeldRead sees
    // the blocked read before any failure or data check runs.
    if (line_->hold) {
      ++line_->heldReads;
      line_->changed.notify_all();
      line_->changed.wait(lock, [&] { return !line_->hold; });
      --line_->heldReads;
    }
    if (Gone()) {
      failed_ = true;
      return -1;
    }
    // A negative count is never decremented, so reads keep failing until FailReads(0).
    if (line_->readFailuresLeft != 0) {
      if (line_->readFailuresLeft > 0)
        --line_->readFailuresLeft;
      failed_ = true;
      return -1;
    }
    // The babble text is returned without touching input. Answers queued meanwhile are dropped
    // when SetBabble next clears the queue.
    if (line_->babble) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      static const char kText[] = "$GPGGA,123519,4807.038,N,01131.000,E*47\r\n";
      const size_t n = std::min<size_t>(capacity, sizeof kText - 1);
      std::copy_n(kText, n, buffer);
      return static_cast<int>(n);
    }
    // Each read waits up to the delay, or less if SetByteDelay(0) wakes it, and then takes one
    // byte. With a 5 ms delay and 4 bytes queued, four reads each return 1 byte about 5 ms apart.
    if (line_->byteDelayMs > 0 && !line_->input.empty()) {
      const auto delay = std::chrono::milliseconds(line_->byteDelayMs);
      line_->changed.wait_for(lock, delay, [&] { return line_->byteDelayMs == 0; });
      capacity = std::min<uint32_t>(capacity, 1);
    }
    // An empty queue returns 0 at once; nothing here waits for the read limit.
    const size_t n = std::min<size_t>(capacity, line_->input.size());
    std::copy_n(line_->input.begin(), n, buffer);
    line_->input.erase(line_->input.begin(), line_->input.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }
  uint32_t ModemStatus() override {
    // CTS is asked of the simulator before the line's mutex is taken.
    const uint32_t cts = line_->receiver.Cts() ? kModemCts : 0;
    std::lock_guard lock(line_->mutex);
    if (Gone()) {
      failed_ = true;
      return 0;
    }
    return cts | line_->extraModemStatus;
  }
  void SetEventMask(uint32_t mask) override {
    {
      std::lock_guard lock(line_->mutex);
      line_->eventMask = mask;
    }
    line_->changed.notify_all();
  }
  uint32_t WaitEvent() override {
    std::unique_lock lock(line_->mutex);
    // The count and notify let a test see that a waiter has started. A zero mask ends the wait
    // with 0 even if events are queued. Otherwise the oldest event is popped and masked, so an
    // event outside the mask is used up and returns 0.
    ++line_->eventWaiters;
    line_->changed.notify_all();
    line_->changed.wait(lock, [&] { return line_->eventMask == 0 || !line_->events.empty(); });
    --line_->eventWaiters;
    if (line_->eventMask == 0)
      return 0;
    const uint32_t events = line_->events.front() & line_->eventMask;
    line_->events.pop_front();
    return events;
  }
  void Escape(uint32_t function) override {
    std::lock_guard lock(line_->mutex);
    line_->escapes.push_back(function);
  }
  void RestoreLineSettings() override {}
  void RestoreTimeouts() override {}
  // closed_ stops a second Close, such as the destructor's after an explicit Close, from clearing
  // `open` for a newer port that has reopened the line since.
  bool Close() override {
    std::lock_guard lock(line_->mutex);
    if (!closed_)
      line_->open = false;
    closed_ = true;
    return true;
  }
  bool DeviceFailed() const override { return failed_; }

 private:
  // Called with the line's mutex held.
  bool Gone() const { return !line_->present || line_->unplugs != unplugsAtOpen_; }

  std::shared_ptr<MemoryLine> line_;
  const int unplugsAtOpen_;
  bool closed_ = false;
  // Atomic because DeviceFailed reads it without the line's mutex.
  std::atomic<bool> failed_{false};
};

}  // namespace

void MemoryLine::Inject(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex);
  input.insert(input.end(), bytes.begin(), bytes.end());
}

void MemoryLine::RaiseEvent(uint32_t bits) {
  {
    std::lock_guard lock(mutex);
    events.push_back(bits);
  }
  // Notifying outside the lock wakes a WaitEvent caller blocked in MemoryPort::WaitEvent.
  changed.notify_all();
}

void MemoryLine::HoldReads(bool on) {
  {
    std::lock_guard lock(mutex);
    hold = on;
  }
  changed.notify_all();
}

bool MemoryLine::WaitForHeldRead() {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(10), [&] { return heldReads > 0; });
}

void MemoryLine::SetByteDelay(uint32_t milliseconds) {
  {
    std::lock_guard lock(mutex);
    byteDelayMs = milliseconds;
  }
  changed.notify_all();
}

void MemoryLine::SetBabble(bool on) {
  std::lock_guard lock(mutex);
  babble = on;
  input.clear();
}

void MemoryLine::SetExtraModemStatus(uint32_t bits) {
  std::lock_guard lock(mutex);
  extraModemStatus = bits;
}

void MemoryLine::FailWrites(WriteOutcome outcome, int times) {
  std::lock_guard lock(mutex);
  writeFailure = outcome;
  writeFailuresLeft = times;
}

void MemoryLine::FailReads(int times) {
  std::lock_guard lock(mutex);
  readFailuresLeft = times;
}

void MemoryLine::SetPresent(bool on) {
  std::lock_guard lock(mutex);
  // Only a present-to-absent change counts as an unplug, so SetPresent(false) twice raises the
  // count once.
  if (present && !on)
    ++unplugs;
  present = on;
}

bool MemoryLine::IsOpen() {
  std::lock_guard lock(mutex);
  return open;
}

int MemoryLine::OpenCount() {
  std::lock_guard lock(mutex);
  return opens;
}

int MemoryLine::EventWaiters() {
  std::lock_guard lock(mutex);
  return eventWaiters;
}

uint32_t MemoryLine::EventMask() {
  std::lock_guard lock(mutex);
  return eventMask;
}

PortTimeouts MemoryLine::LastTimeouts() {
  std::lock_guard lock(mutex);
  return timeouts;
}

std::vector<uint32_t> MemoryLine::Escapes() {
  std::lock_guard lock(mutex);
  return escapes;
}

uint32_t MemoryLine::LastBaudRate() {
  std::lock_guard lock(mutex);
  return baudRate;
}

MemoryPortInstaller::MemoryPortInstaller(std::shared_ptr<MemoryLine> line, int portNumber) {
  SetPortOpenerForTesting([line, portNumber](int port) -> std::unique_ptr<SerialPort> {
    if (port != portNumber)
      return nullptr;
    std::lock_guard lock(line->mutex);
    // A second open fails while the first port is still open, and no port opens while the device
    // is unplugged.
    if (line->open || !line->present)
      return nullptr;  // exclusive, and only while plugged in
    line->open = true;
    ++line->opens;
    // Each new open starts with no mask and no queued events, so a port never sees events raised
    // for an earlier one.
    line->eventMask = 0;
    line->events.clear();
    return std::make_unique<MemoryPort>(line);
  });
}

MemoryPortInstaller::~MemoryPortInstaller() {
  SetPortOpenerForTesting(nullptr);
}

}  // namespace zntlink::testing
