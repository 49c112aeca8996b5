// The driver program's command line, read before the window toolkit starts:
// what the program is asked to do and in which home. Reading it creates no
// file, opens no port and connects nowhere.
#pragma once

#include <string>
#include <vector>

#include "frame/configuration.h"

namespace tessar {

// What the program does.
enum class CommandAction {
  kRun,          // start the driver
  kHelp,         // print kUsage on standard output
  kVersion,      // print the program's name and version
  kCheckConfig,  // check tessard.ini and what it names, start nothing
  kUsageError,   // print the error and kUsage on standard error
};

struct CommandLine {
  CommandAction action = CommandAction::kRun;
  // Without a window, on the offscreen platform.
  bool headless = false;
  // The directory to change to before anything else; empty: stay.
  std::string home;
  // What is wrong with the command line (kUsageError).
  std::string error;
};

// What `tessard --help` prints: every option, one line each.
extern const char kUsage[];

// The exit status of a command line that cannot be used.
inline constexpr int kExitUsage = 2;

// True when `--status` is among the arguments: the status command then takes
// the whole command line and reads its own options.
bool AsksForStatus(int argc, char** argv);

// Reads the options with getopt_long. An unknown option, a missing value or
// an argument that is no option gives kUsageError.
CommandLine ParseCommandLine(int argc, char** argv);

// "tessard <version>".
std::string VersionLine();

// What `tessard --check-config` found: one line for every key the driver
// reads, with the value in effect and where it comes from, then the journal's
// directory and the receiver library, then every problem.
struct ConfigurationCheck {
  std::vector<std::string> lines;
  int problems = 0;
};

// Checks tessard.ini in `home` and what it names, without creating anything:
// a file that cannot be read (missing, or not readable), a ComPort that names
// no port number, a FirstNumber that is no number 0-255, a port outside
// 1-65535, a TcpAddress, TcpAllow or MetricsAddress that does not read, a
// journal directory that can neither be written nor created, and a receiver
// library that does not load.
ConfigurationCheck CheckConfiguration(const std::string& home);

// The values in the configuration file at `iniPath` the driver does not use, each as one
// line for standard error: a number that does not read or lies out of range,
// a time that is no time (the default stands in), and a server port the
// session can never connect to. The keys whose problems are reported where
// they are used (ComPort, FirstNumber, TcpAddress, TcpAllow, the metrics keys)
// are not among them.
std::vector<std::string> IgnoredSettings(const std::string& iniPath);

// The line the driver writes at its start: version, home, receiver port,
// message server (from the file at `iniPath`), local TCP service, metrics
// endpoint and FirstNumber.
std::string StartLine(const DriverConfiguration& configuration, const std::string& iniPath,
                      const std::string& home);

}  // namespace tessar
