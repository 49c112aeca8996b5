// The port the library holds for a session: the opened device behind a
// wrapper that can open the same port number again when the device has failed
// (a USB adapter unplugged and plugged in again, a receiver simulator that was
// restarted on a new pseudo-terminal behind the same link).
//
// The wrapper remembers what was applied to the device (line settings,
// timeouts, the RTS state and the line-event mask) and applies it again to the
// reopened one. Its calls come from three threads: the link thread (reads,
// writes, Reopen), the modem thread (WaitEvent, ModemStatus) and the closing
// side (SetEventMask(0)). Reopen swaps the device only when no other call is
// running on it: it ends a WaitEvent in progress by clearing the old device's
// mask, waits for the calls in progress to leave, closes the old device, opens
// and prepares the new one, and the interrupted WaitEvent goes on there. New
// calls wait while a swap is under way, so a swap is never starved; a mask set
// meanwhile is kept and applied to the new device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/serial_port.h"

namespace zntlink {

class ReopeningPort final : public SerialPort {
 public:
  ReopeningPort(int portNumber, std::unique_ptr<SerialPort> device);
  ReopeningPort(const ReopeningPort&) = delete;
  ReopeningPort& operator=(const ReopeningPort&) = delete;

  // Closes the device, opens the port number again through the installed
  // opener and applies the remembered settings to it. False when the port is
  // missing or busy or rejects the settings, with the reason in *failure; no
  // device is open then, the port counts as failed and every call fails or
  // does nothing until a later Reopen succeeds. After Close it opens nothing.
  bool Reopen(std::string* failure = nullptr);

  uintptr_t Handle() const override;
  PortTimeouts SaveTimeouts() override;
  bool ApplyLineSettings(uint32_t baudRate) override;
  void SetTimeouts(const PortTimeouts& timeouts) override;
  void Purge(uint32_t flags) override;
  uint32_t ClearErrors(uint32_t* queued) override;
  WriteResult Write(const uint8_t* data, uint32_t length) override;
  int Read(uint8_t* buffer, uint32_t capacity) override;
  uint32_t ModemStatus() override;
  void SetEventMask(uint32_t mask) override;
  uint32_t WaitEvent() override;
  void Escape(uint32_t function) override;
  void RestoreLineSettings() override;
  void RestoreTimeouts() override;
  bool Close() override;
  bool DeviceFailed() const override;

 private:
  // What has been applied to the device, to apply again after a reopen.
  struct Settings {
    bool timeoutsSaved = false;
    bool lineSettingsApplied = false;
    uint32_t baudRate = 0;
    bool timeoutsSet = false;
    PortTimeouts timeouts;
    uint32_t rtsEscape = 0;  // the last RTS escape function, 0 when none was made
  };

  class Use;

  // Prepares a newly opened device as the old one was; false when it rejects
  // the line settings.
  static bool Prepare(SerialPort& device, const Settings& settings);

  const int portNumber_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<SerialPort> device_;  // null after a failed reopen or a close
  int users_ = 0;                       // calls running on device_ outside the lock
  bool swapping_ = false;               // a reopen is replacing device_
  uint64_t swaps_ = 0;                  // reopens begun, so a waiter knows its device was swapped
  bool closed_ = false;                 // Close has run; Reopen opens nothing any more
  Settings settings_;
  uint32_t eventMask_ = 0;
};

// Opens the port exclusively (see OpenPortDevice) inside a ReopeningPort; null
// when it is missing or busy, with the path tried and the reason in *failure.
std::unique_ptr<ReopeningPort> OpenSerialPort(int port, std::string* failure = nullptr);

}  // namespace zntlink
