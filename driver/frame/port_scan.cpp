/*
 * Builds the port list for the setup page. ScanPorts probes each COM number in ascending order and
 * keeps the ones the probe accepts, labelling each through DeviceText with its mapped path and
 * link target. WithPortInUse then marks the driver's own port, inserting it in order when the scan
 * could not open it.
 */
#include "frame/port_scan.h"

#include <algorithm>
#include <exception>

#include "frame/configuration.h"
#include "platform/serial_probe.h"
#include "port_name.h"

namespace tessar {

std::string DeviceText(int port, const std::string& zntlogDirectory) {
  const std::string path = zntlink::PortDevicePath(port, zntlogDirectory);
  const std::string target = platform::LinkTarget(path);
  // An empty target shows the mapped path alone; otherwise the path is followed by " -> " and the
  // target.
  return target.empty() ? path : path + " -> " + target;
}

std::vector<ScannedPort> ScanPorts(const std::string& zntlogDirectory, const PortProbe& probe) {
  std::vector<ScannedPort> found;
  for (int port = kFirstScannedPort; port <= kLastScannedPort; ++port) {
    // Any failure while trying one port skips that port only.
    try {
      if (probe(zntlink::PortDevicePath(port, zntlogDirectory)))
        found.push_back({"COM" + std::to_string(port), DeviceText(port, zntlogDirectory)});
    } catch (const std::exception&) {
    }
  }
  return found;
}

}  // namespace tessar

namespace tessar {

std::vector<ScannedPort> WithPortInUse(std::vector<ScannedPort> found, const std::string& inUse,
                                       const std::string& zntlogDirectory) {
  const std::optional<int> port = PortNumberOf(PortTextOf(inUse));
  if (!port)
    return found;
  const auto numberOf = [](const ScannedPort& entry) {
    return PortNumberOf(PortTextOf(entry.name)).value_or(0);
  };
  // `found` is ascending, so the first entry numbered at or above the port is either that port or
  // the place to insert it. For example, with COM1, COM5 and in-use COM3, `at` lands on COM5, 5 !=
  // 3, and COM3 goes in before it. Names yielding no number count as 0.
  auto at = std::find_if(found.begin(), found.end(),
                         [&](const ScannedPort& entry) { return numberOf(entry) >= *port; });
  if (at == found.end() || numberOf(*at) != *port)
    at = found.insert(at, {"COM" + std::to_string(*port), DeviceText(*port, zntlogDirectory)});
  at->inUse = true;
  return found;
}

}  // namespace tessar
