// The options of `tessard --status`: the home whose driver is checked, the
// thresholds of its warnings and how long it waits for the driver's answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessar {

inline constexpr uint32_t kDefaultWarnAgeSeconds = 300;
inline constexpr uint32_t kDefaultWarnFailureAgeSeconds = 900;
inline constexpr uint32_t kDefaultStatusTimeoutSeconds = 3;

struct StatusOptions {
  // The driver's home: the directory of its tessard.ini and sost.mem.
  std::string home = ".";
  // A warning when the oldest event the message server has not confirmed has
  // waited longer than this; 0: never.
  uint32_t warnAgeSeconds = kDefaultWarnAgeSeconds;
  // A warning while the delivery journal failed to store less than this long
  // ago (and stores again: while it cannot, the state is critical); 0: never.
  uint32_t warnFailureAgeSeconds = kDefaultWarnFailureAgeSeconds;
  // How long the whole exchange with the metrics endpoint may take.
  uint32_t timeoutSeconds = kDefaultStatusTimeoutSeconds;
  // --help: print kStatusUsage and check nothing.
  bool help = false;
};

// What `tessard --status --help` prints.
extern const char kStatusUsage[];

// Reads the options from `arguments`, the program's arguments after its name;
// "--status" itself is passed over. Each option takes its value as the next
// argument or after '=' (--warn-age=600). False, with the reason in *error,
// for an unknown option, a missing value or a number out of range.
bool ParseStatusOptions(const std::vector<std::string>& arguments, StatusOptions* options,
                        std::string* error);

}  // namespace tessar
