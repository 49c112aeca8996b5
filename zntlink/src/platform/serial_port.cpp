/*
 * Opens a port's device through a replaceable opener, or through the platform's own port when none
 * is installed. OpenPortDevice copies the opener under a mutex and calls the copy outside it,
 * while SetPortOpenerForTesting swaps it under the same mutex.
 */
#include "platform/serial_port.h"

#include <mutex>
#include <utility>

namespace zntlink {
namespace {

std::mutex& OpenerMutex() {
  static std::mutex mutex;
  return mutex;
}

PortOpener& InstalledOpener() {
  static PortOpener opener;
  return opener;
}

}  // namespace

std::unique_ptr<SerialPort> OpenPortDevice(int port, std::string* failure) {
  PortOpener opener;
  {
    std::lock_guard lock(OpenerMutex());
    opener = InstalledOpener();
  }
  // Called outside the lock so an opener may itself replace the opener.
  if (opener) {
    std::unique_ptr<SerialPort> opened = opener(port);
    // The opener reports no reason, so a null result gets a generic one.
    if (!opened && failure != nullptr)
      *failure = "COM" + std::to_string(port) + ": not available";
    return opened;
  }
#if defined(_WIN32)
  return OpenWin32SerialPort(port, failure);
#else
  return OpenPosixSerialPort(port, failure);
#endif
}

void SetPortOpenerForTesting(PortOpener opener) {
  std::lock_guard lock(OpenerMutex());
  // An empty function tests false, so OpenPortDevice falls back to the platform port.
  InstalledOpener() = std::move(opener);
}

}  // namespace zntlink
