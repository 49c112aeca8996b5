// The driver's exit statuses besides 0 (stopped as asked) and 1 (the start-up
// failed: the zone state could not be kept).
#pragma once

namespace tessar {

// Another copy of the driver already runs in the same home, so this one did
// not start. Starting it again changes nothing, so a service manager is told
// not to (the units name it in RestartPreventExitStatus=).
inline constexpr int kExitStartRefused = 78;

}  // namespace tessar
