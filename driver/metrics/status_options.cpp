/*
 * Reads the arguments of `tessard --status` into StatusOptions one at a time. Each option takes
 * its value after '=' or from the next argument, and the numbers are checked against fixed ranges.
 * The first bad argument stops the parse and is described in *error. Options read before it stay
 * set in *options.
 */
#include "metrics/status_options.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tessar {
namespace {

// 366 days in seconds, the upper limit for both age thresholds.
constexpr uint32_t kMostAgeSeconds = 366 * 86400;
constexpr uint32_t kMostTimeoutSeconds = 60;

// A whole decimal number within [low, high], nothing else in the text.
std::optional<uint32_t> Number(const std::string& text, uint32_t low, uint32_t high) {
  // Requiring a leading digit rejects leading spaces and signs, which strtoull would otherwise
  // accept; "-1" would wrap around to a huge value.
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return std::nullopt;
  char* end = nullptr;
  // errno is cleared so that only this call's ERANGE counts. A value too large for unsigned long
  // long, such as 99999999999999999999, therefore fails.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

const char kStatusUsage[] =
    "Usage: tessard --status [--home DIR] [--warn-age SECONDS] [--warn-failure-age SECONDS]\n"
    "                        [--timeout SECONDS]\n"
    "Checks the driver of a home through its metrics endpoint ([main] MetricsPort in\n"
    "tessard.ini) and prints one line \"TESSARD STATE - summary | figures\", then details.\n"
    "\n"
    "  --home DIR                the driver's home (default: the current directory)\n"
    "  --warn-age SECONDS        WARNING when the oldest event the server has not\n"
    "                            confirmed has waited longer (default 300; 0: never)\n"
    "  --warn-failure-age SECONDS\n"
    "                            WARNING while the delivery journal last failed to\n"
    "                            store less than this long ago (default 900; 0: never)\n"
    "  --timeout SECONDS         wait this long for the driver's answer (default 3, 1-60)\n"
    "  --help                    this text\n"
    "\n"
    "Exit status: 0 OK; 1 WARNING; 2 CRITICAL: receiver link down, server session\n"
    "offline, the journal cannot store, or no driver runs in the home; 3 UNKNOWN:\n"
    "the state cannot be told (tessard.ini unreadable, metrics off or unreachable,\n"
    "the endpoint serving another home).\n";

bool ParseStatusOptions(const std::vector<std::string>& arguments, StatusOptions* options,
                        std::string* error) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    // Only arguments that start with "--" are split, and the split is at the first '=':
    // "--home=/a=b" gives the value "/a=b".
    if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // "--status=x" and "--help=x" fall through to the unknown-option error. A repeated --status is
    // harmless.
    if ((name == "--status" || name == "--help") && !value) {
      options->help = options->help || name == "--help";
      continue;
    }
    const bool numeric =
        name == "--warn-age" || name == "--warn-failure-age" || name == "--timeout";
    if (!numeric && name != "--home") {
      *error = "unknown option " + arguments[i];
      return false;
    }
    if (!value) {
      if (i + 1 == arguments.size()) {
        *error = name + " needs a value";
        return false;
      }
      // The next argument is taken as the value even if it looks like an option: "--home
      // --timeout" sets the home to "--timeout".
      value = arguments[++i];
    }
    if (name == "--home") {
      if (value->empty()) {
        *error = "--home needs a directory";
        return false;
      }
      options->home = *value;
      continue;
    }
    const bool timeout = name == "--timeout";
    // --timeout must be from 1 to 60. The ages may be from 0 to 31622400, where 0 turns that
    // warning off.
    const auto seconds =
        Number(*value, timeout ? 1 : 0, timeout ? kMostTimeoutSeconds : kMostAgeSeconds);
    if (!seconds) {
      *error = name + " needs a number of seconds (" + (timeout ? "1" : "0") + "-" +
               std::to_string(timeout ? kMostTimeoutSeconds : kMostAgeSeconds) + "), not \"" +
               *value + "\"";
      return false;
    }
    (name == "--warn-age" ? options->warnAgeSeconds
     : timeout            ? options->timeoutSeconds
                          : options->warnFailureAgeSeconds) = *seconds;
  }
  return true;
}

}  // namespace tessar
