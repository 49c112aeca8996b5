// The driver's exit statuses besides 0 (stopped as asked) and 1 (the start-up
// failed: the zone state could not be kept).
#pragma once

namespace tessar {

// The start was refused: another copy of the driver already runs in the same
// home, or FirstNumber in tessard.ini is no number 0-255 (events would be filed
// under another customer's object numbers). Starting it again changes nothing,
// so a service manager is told not to (the units name it in
// RestartPreventExitStatus=).
inline constexpr int kExitStartRefused = 78;

}  // namespace tessar
