#include "platform/reopening_port.h"

#include <utility>

namespace zntlink {
namespace {

// The handle shown in the debug lines while no device is open.
constexpr uintptr_t kNoDevice = 0xFFFFFFFF;

}  // namespace

// One call on the current device: waits while a reopen swaps the device, and
// keeps it from being swapped until the call is done. The device is null
// while none is open.
class ReopeningPort::Use {
 public:
  explicit Use(ReopeningPort& port) : port_(port) {
    std::unique_lock lock(port_.mutex_);
    port_.changed_.wait(lock, [this] { return !port_.swapping_; });
    ++port_.users_;
    device_ = port_.device_.get();
  }
  ~Use() {
    std::lock_guard lock(port_.mutex_);
    if (--port_.users_ == 0)
      port_.changed_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  SerialPort* device() const { return device_; }

  // Notes what was applied, for a later reopen to apply again.
  template <typename Change>
  void Remember(Change change) {
    std::lock_guard lock(port_.mutex_);
    change(port_.settings_);
  }

 private:
  ReopeningPort& port_;
  SerialPort* device_ = nullptr;
};

ReopeningPort::ReopeningPort(int portNumber, std::unique_ptr<SerialPort> device)
    : portNumber_(portNumber), device_(std::move(device)) {}

bool ReopeningPort::Prepare(SerialPort& device, const Settings& settings) {
  device.Purge(kPurgeAll);
  if (settings.timeoutsSaved)
    device.SaveTimeouts();
  if (settings.lineSettingsApplied && !device.ApplyLineSettings(settings.baudRate))
    return false;
  if (settings.timeoutsSet)
    device.SetTimeouts(settings.timeouts);
  if (settings.rtsEscape != 0)
    device.Escape(settings.rtsEscape);
  return true;
}

bool ReopeningPort::Reopen(std::string* failure) {
  std::unique_ptr<SerialPort> old;
  Settings settings;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !swapping_; });
    // A closed port stays closed.
    if (closed_) {
      if (failure != nullptr)
        *failure = "COM" + std::to_string(portNumber_) + ": closed";
      return false;
    }
    swapping_ = true;
    ++swaps_;
    // Clearing the mask ends a WaitEvent in progress on the old device; the
    // waiter sees the swap and waits for the new device. No new call starts
    // meanwhile, so the calls in progress only have to finish.
    if (device_)
      device_->SetEventMask(0);
    changed_.wait(lock, [this] { return users_ == 0; });
    old = std::move(device_);
    settings = settings_;
  }
  // Closed before the open: the device is opened exclusively, and a device
  // that is still there (a failure that passed) would refuse a second open.
  if (old) {
    old->Close();
    old.reset();
  }
  std::unique_ptr<SerialPort> fresh;
  try {
    fresh = OpenPortDevice(portNumber_, failure);
    if (fresh && !Prepare(*fresh, settings)) {
      fresh.reset();
      if (failure != nullptr)
        *failure = "COM" + std::to_string(portNumber_) + ": line settings rejected";
    }
  } catch (...) {
    fresh.reset();
  }
  bool reopened = false;
  {
    std::lock_guard lock(mutex_);
    // The mask is applied here, under the lock, so that a mask set during the
    // swap (a close clearing it) is the one the new device gets.
    if (fresh && eventMask_ != 0)
      fresh->SetEventMask(eventMask_);
    device_ = std::move(fresh);
    reopened = device_ != nullptr;
    swapping_ = false;
  }
  changed_.notify_all();
  return reopened;
}

uintptr_t ReopeningPort::Handle() const {
  std::lock_guard lock(mutex_);
  return device_ ? device_->Handle() : kNoDevice;
}

PortTimeouts ReopeningPort::SaveTimeouts() {
  Use use(*this);
  use.Remember([](Settings& s) { s.timeoutsSaved = true; });
  if (use.device() != nullptr)
    return use.device()->SaveTimeouts();
  std::lock_guard lock(mutex_);
  return settings_.timeouts;
}

bool ReopeningPort::ApplyLineSettings(uint32_t baudRate) {
  Use use(*this);
  if (use.device() == nullptr || !use.device()->ApplyLineSettings(baudRate))
    return false;
  use.Remember([baudRate](Settings& s) {
    s.lineSettingsApplied = true;
    s.baudRate = baudRate;
  });
  return true;
}

void ReopeningPort::SetTimeouts(const PortTimeouts& timeouts) {
  Use use(*this);
  use.Remember([&timeouts](Settings& s) {
    s.timeoutsSet = true;
    s.timeouts = timeouts;
  });
  if (use.device() != nullptr)
    use.device()->SetTimeouts(timeouts);
}

void ReopeningPort::Purge(uint32_t flags) {
  Use use(*this);
  if (use.device() != nullptr)
    use.device()->Purge(flags);
}

uint32_t ReopeningPort::ClearErrors(uint32_t* queued) {
  Use use(*this);
  if (use.device() != nullptr)
    return use.device()->ClearErrors(queued);
  if (queued != nullptr)
    *queued = 0;
  return 0;
}

WriteResult ReopeningPort::Write(const uint8_t* data, uint32_t length) {
  Use use(*this);
  if (use.device() == nullptr)
    return {WriteOutcome::kFailedAtStart, 0};
  return use.device()->Write(data, length);
}

int ReopeningPort::Read(uint8_t* buffer, uint32_t capacity) {
  Use use(*this);
  return use.device() == nullptr ? -1 : use.device()->Read(buffer, capacity);
}

uint32_t ReopeningPort::ModemStatus() {
  Use use(*this);
  return use.device() == nullptr ? 0 : use.device()->ModemStatus();
}

void ReopeningPort::SetEventMask(uint32_t mask) {
  {
    std::lock_guard lock(mutex_);
    eventMask_ = mask;
    // During a swap the old device's mask stays cleared, so its waiter can
    // leave; the new device gets this mask when it is installed.
    if (!swapping_ && device_)
      device_->SetEventMask(mask);
  }
  changed_.notify_all();
}

uint32_t ReopeningPort::WaitEvent() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Without a device (the port is missing) the wait lasts until a reopen
    // brings one or the mask is cleared.
    changed_.wait(lock, [this] { return eventMask_ == 0 || (!swapping_ && device_); });
    if (eventMask_ == 0)
      return 0;
    SerialPort* device = device_.get();
    const uint64_t swaps = swaps_;
    ++users_;
    lock.unlock();
    const uint32_t events = device->WaitEvent();
    lock.lock();
    if (--users_ == 0)
      changed_.notify_all();
    // A wait that a swap ended goes on with the new device; any other end of
    // the device's wait is the caller's to see.
    if (events != 0 || eventMask_ == 0 || swaps_ == swaps)
      return events;
  }
}

void ReopeningPort::Escape(uint32_t function) {
  Use use(*this);
  if (function == kEscapeSetRts || function == kEscapeClearRts)
    use.Remember([function](Settings& s) { s.rtsEscape = function; });
  if (use.device() != nullptr)
    use.device()->Escape(function);
}

void ReopeningPort::RestoreLineSettings() {
  Use use(*this);
  if (use.device() != nullptr)
    use.device()->RestoreLineSettings();
}

void ReopeningPort::RestoreTimeouts() {
  Use use(*this);
  if (use.device() != nullptr)
    use.device()->RestoreTimeouts();
}

bool ReopeningPort::Close() {
  // Closed after the session's threads have ended, so no call is running.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !swapping_ && users_ == 0; });
  if (device_ && !device_->Close())
    return false;
  device_.reset();
  closed_ = true;
  return true;
}

bool ReopeningPort::DeviceFailed() const {
  std::lock_guard lock(mutex_);
  return swapping_ || !device_ || device_->DeviceFailed();
}

std::unique_ptr<ReopeningPort> OpenSerialPort(int port, std::string* failure) {
  std::unique_ptr<SerialPort> device = OpenPortDevice(port, failure);
  if (!device)
    return nullptr;
  return std::make_unique<ReopeningPort>(port, std::move(device));
}

}  // namespace zntlink
