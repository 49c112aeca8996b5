#include "frame/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "common/profile_file.h"
#include "frame/configuration.h"
#include "frame/receiver_library.h"
#include "netlink/Unit7.h"
#include "platform/durable_files.h"
#include "tessar_version.h"

namespace tessar {
namespace {

// getopt_long's codes of the options that have no short form.
enum LongOnly : int {
  kHeadlessOption = 256,
  kCheckConfigOption,
};

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"headless", no_argument, nullptr, kHeadlessOption},
    {"home", required_argument, nullptr, 'C'},
    {"check-config", no_argument, nullptr, kCheckConfigOption},
    {nullptr, 0, nullptr, 0},
};

// '+': the first argument that is no option ends the options and is reported
// as stray, whatever follows it. ':' first: a missing value is told apart.
constexpr const char kShortOptions[] = "+:hVC:";

namespace fs = std::filesystem;

constexpr const char kProblemMark[] = "problem: ";
// A fallback no value can equal: a value is one line, blanks trimmed.
constexpr const char kAbsent[] = "\n";

// The settings of one profile as the check reports them.
class SettingsReport {
 public:
  SettingsReport(const ProfileFile& profile, ConfigurationCheck& check)
      : profile_(profile), check_(check) {}

  // The key's text in the file; none when it is not there.
  std::optional<std::string> InFile(const char* section, const char* key) const {
    const std::string text = profile_.ReadString(section, key, kAbsent);
    return text == kAbsent ? std::nullopt : std::optional<std::string>(text);
  }

  // One line: the value in effect, and whether the file or the default gave
  // it (the file's text when the driver could not use it).
  void Setting(const char* section, const char* key, const std::string& value, bool fromFile) {
    const std::optional<std::string> text = InFile(section, key);
    std::string source = fromFile ? "tessard.ini" : "default";
    if (!fromFile && text)
      source += "; \"" + *text + "\" in tessard.ini is not used";
    check_.lines.push_back("[" + std::string(section) + "] " + key + " = " + value + " (" + source +
                           ")");
  }

  // A key whose text is a number, reported with the number in effect: the
  // file's when it reads and lies within [least, most], else `fallback`.
  // Returns that number, or none when the file has a text the driver cannot use.
  std::optional<int32_t> Number(const char* section, const char* key, int32_t fallback,
                                int32_t least, int32_t most) {
    const std::optional<std::string> text = InFile(section, key);
    std::optional<int32_t> number;
    if (text)
      number = ProfileFile::ParseInteger(*text);
    const bool used = number && *number >= least && *number <= most;
    Setting(section, key, std::to_string(used ? *number : fallback), used);
    if (text && !used)
      return std::nullopt;
    return used ? *number : fallback;
  }

  void Problem(const std::string& text) {
    check_.lines.push_back(kProblemMark + text);
    ++check_.problems;
  }
  void Warning(const std::string& text) { check_.lines.push_back("warning: " + text); }
  void Note(const std::string& text) { check_.lines.push_back(text); }

 private:
  const ProfileFile& profile_;
  ConfigurationCheck& check_;
};

bool Writable(const fs::path& directory) {
  return access(directory.c_str(), W_OK | X_OK) == 0;
}

// The journal's directory must be there and writable, or creatable: its
// nearest existing ancestor a writable directory. Nothing is created here.
void CheckJournalDirectory(const fs::path& home, const std::string& pathForSoob,
                           SettingsReport& report) {
  const std::string part = files::DirectoryOf(pathForSoob);
  const fs::path directory = part.empty() ? home : (home / part).lexically_normal();
  const std::string name = directory.string();
  std::error_code error;
  fs::path existing = directory;
  while (!fs::exists(existing, error) && existing.has_relative_path() &&
         existing != existing.parent_path())
    existing = existing.parent_path();
  if (existing == directory) {
    if (!fs::is_directory(directory, error))
      report.Problem("the journal directory " + name + " is not a directory");
    else if (!Writable(directory))
      report.Problem("the journal directory " + name +
                     " cannot be written: " + std::strerror(errno));
    else
      report.Note("journal directory " + name + ": there and writable");
    return;
  }
  if (!fs::is_directory(existing, error))
    report.Problem("the journal directory " + name + " cannot be created: " + existing.string() +
                   " is not a directory");
  else if (!Writable(existing))
    report.Problem("the journal directory " + name + " cannot be created in " + existing.string() +
                   ": " + std::strerror(errno));
  else
    report.Note("journal directory " + name + ": missing, the driver creates it");
}

void CheckReceiverLibrary(const fs::path& home, SettingsReport& report) {
  const std::string path = (home / kReceiverLibraryPath).string();
  // Loaded and bound as the driver does it; the check ends the process soon
  // after, which lets the library go.
  const std::unique_ptr<ReceiverLibrary> library = ReceiverLibrary::Load(path);
  if (!library->Loaded()) {
    report.Problem("the receiver library " + path + " cannot be loaded: " + library->LoadError());
    return;
  }
  report.Note("receiver library " + path + ": loads");
  for (const std::string& name : library->MissingNames())
    report.Warning("the receiver library " + path + " has no entry point " + name);
}

}  // namespace

const char kUsage[] =
    "Usage: tessard [--headless] [--home DIR]\n"
    "       tessard --check-config [--home DIR]\n"
    "       tessard --status [--home DIR] [--warn-age S] [--warn-failure-age S] [--timeout S]\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "      --headless      run without a window, on the offscreen platform\n"
    "  -C, --home DIR      change to DIR, the driver's home, before anything else\n"
    "      --check-config  print the settings in effect and every problem with them; start "
    "nothing\n"
    "      --status        check the driver running in the home (tessard --status --help)\n"
    "The window toolkit's own options are not taken; QT_QPA_PLATFORM chooses its platform.\n";

bool AsksForStatus(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--status") == 0)
      return true;
  return false;
}

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  const auto refuse = [&line](std::string error) {
    line.action = CommandAction::kUsageError;
    line.error = std::move(error);
    return line;
  };
  bool help = false;
  bool version = false;
  bool check = false;
  // Messages of our own, with the usage after them.
  opterr = 0;
  // 0 starts getopt_long afresh, also when it has read another command line.
  optind = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
    if (code == -1)
      break;
    switch (code) {
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case 'C':
        if (optarg[0] == '\0')
          return refuse("--home needs a directory");
        line.home = optarg;
        break;
      case kHeadlessOption:
        line.headless = true;
        break;
      case kCheckConfigOption:
        check = true;
        break;
      case ':':
        return refuse(std::string(argv[optind - 1]) + " needs a value");
      default:
        // A short option is named alone: it may stand inside a group ("-xV").
        return refuse("unknown option " + (optopt != 0 ? std::string("-") + char(optopt)
                                                       : std::string(argv[optind - 1])));
    }
  }
  if (optind < argc)
    return refuse("unexpected argument " + std::string(argv[optind]));
  if (help)
    line.action = CommandAction::kHelp;
  else if (version)
    line.action = CommandAction::kVersion;
  else if (check)
    line.action = CommandAction::kCheckConfig;
  return line;
}

std::string VersionLine() {
  return std::string("tessard ") + kProgramVersion;
}

std::string StartLine(const DriverConfiguration& c, const std::string& iniPath,
                      const std::string& home) {
  const ProfileFile profile = ProfileFile::Load(iniPath);
  const std::string server =
      profile.ReadString(kServerSection, "Address", kDefaultServerAddress) + ":" +
      std::to_string(profile.ReadInteger(kServerSection, "Port", kDefaultServerPort));
  const std::string service =
      c.tcpProblem.empty() ? c.tcpAddress + ":" + std::to_string(c.tcpPort) : std::string("closed");
  const std::string metrics = c.metrics.enabled
                                  ? c.metrics.address + ":" + std::to_string(c.metrics.port)
                                  : std::string("off");
  return std::string("starting version ") + kProgramVersion + " in " + home + ": receiver " +
         c.comPort + ", server " + server + ", local TCP service " + service + ", metrics " +
         metrics + ", FirstNumber " + std::to_string(c.firstNumber);
}

namespace {

// Every key the driver reads, with the value in effect and its source, and
// the problems of the values themselves.
void ReportSettings(const ProfileFile& profile, const DriverConfiguration& c,
                    SettingsReport& report) {
  const DriverConfiguration defaults;
  report.Setting(kMainSection, kComPortKey, c.comPort,
                 report.InFile(kMainSection, kComPortKey).has_value());
  if (!PortNumberOf(PortTextOf(c.comPort)))
    report.Problem(std::string(kComPortKey) + " \"" + c.comPort +
                   "\" names no port number (COM followed by digits)");
  report.Number(kMainSection, "n_abs", defaults.nAbs, INT32_MIN, INT32_MAX);
  report.Number(kMainSection, "name", defaults.name, INT32_MIN, INT32_MAX);
  report.Number(kMainSection, kFirstNumberKey, defaults.firstNumber, 0, kMostFirstNumber);
  if (!c.firstNumberProblem.empty())
    report.Problem(c.firstNumberProblem);
  report.Setting(kMainSection, "PathForSoob", c.pathForSoob.empty() ? "\"\"" : c.pathForSoob,
                 report.InFile(kMainSection, "PathForSoob").has_value());
  const std::optional<std::string> attention = report.InFile(kMainSection, "Attention");
  const int32_t seconds = c.attentionSeconds;
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  report.Setting(kMainSection, "Attention", time,
                 attention && ParseTimeOfDay(*attention).has_value());
  if (!report.Number(kMainSection, kTcpPortKey, kDefaultTcpPort, 1, 65535))
    report.Problem(std::string(kTcpPortKey) + " \"" + *report.InFile(kMainSection, kTcpPortKey) +
                   "\" in tessard.ini is no port number (1-65535)");
  // Either key unusable keeps the service closed: neither has a value in effect.
  const bool serviceClosed = !c.tcpProblem.empty();
  const char* const closed = "none, the local TCP service stays closed";
  report.Setting(kMainSection, kTcpAddressKey, serviceClosed ? closed : c.tcpAddress,
                 !serviceClosed && !profile.ReadString(kMainSection, kTcpAddressKey, "").empty());
  report.Setting(kMainSection, kTcpAllowKey, serviceClosed ? closed : c.tcpAllow.Text(),
                 !serviceClosed && !profile.ReadString(kMainSection, kTcpAllowKey, "").empty());
  if (!c.tcpProblem.empty())
    report.Problem(c.tcpProblem + ": the local TCP service stays closed");
  if (!c.tcpWarning.empty())
    report.Warning(c.tcpWarning);
  const MetricsSettings& metrics = c.metrics;
  report.Setting(kMainSection, kMetricsPortKey,
                 metrics.enabled ? std::to_string(metrics.port) : "off", metrics.enabled);
  report.Setting(kMainSection, kMetricsAddressKey, metrics.address,
                 metrics.enabled && report.InFile(kMainSection, kMetricsAddressKey).has_value());
  if (!metrics.problem.empty())
    report.Problem(metrics.problem + ": the metrics endpoint stays off");
  const std::optional<std::string> server = report.InFile(kServerSection, "Address");
  report.Setting(kServerSection, "Address", server.value_or(kDefaultServerAddress),
                 server.has_value());
  if (server && server->empty())
    report.Problem("[ServerHost] Address is empty: the driver never connects to the server");
  // The session tries whatever number it reads, and never connects to one
  // outside 1-65535.
  const int32_t serverPort = profile.ReadInteger(kServerSection, "Port", kDefaultServerPort);
  const std::optional<std::string> serverPortText = report.InFile(kServerSection, "Port");
  report.Setting(kServerSection, "Port", std::to_string(serverPort),
                 serverPortText && ProfileFile::ParseInteger(*serverPortText));
  if (serverPort < 1 || serverPort > 65535)
    report.Problem("[ServerHost] Port " + std::to_string(serverPort) +
                   " is no port number (1-65535): the driver never connects to the server");
  report.Number(kServerSection, "PacketSize", kDefaultPacketSize, INT32_MIN, INT32_MAX);
}

}  // namespace

std::vector<std::string> IgnoredSettings(const std::string& iniPath) {
  const ProfileFile profile = ProfileFile::Load(iniPath);
  ConfigurationCheck check;
  SettingsReport report(profile, check);
  ReportSettings(profile, ReadConfiguration(iniPath), report);
  // The keys whose own problems are reported where they are used (the port,
  // FirstNumber, the local service, the metrics) are left to those places.
  const auto toldElsewhere = [](const std::string& line) {
    for (const char* key : {kComPortKey, kFirstNumberKey, kTcpAddressKey, kTcpAllowKey,
                            kMetricsPortKey, kMetricsAddressKey}) {
      if (line.rfind("[" + std::string(kMainSection) + "] " + key + " =", 0) == 0)
        return true;
    }
    return false;
  };
  std::vector<std::string> ignored;
  for (const std::string& line : check.lines) {
    const bool unused =
        line.find("in tessard.ini is not used") != std::string::npos && !toldElsewhere(line);
    const bool unreachable = line.rfind(std::string(kProblemMark) + "[ServerHost] ", 0) == 0;
    if (unused || unreachable)
      ignored.push_back(iniPath + ": " + line);
  }
  return ignored;
}

ConfigurationCheck CheckConfiguration(const std::string& home) {
  ConfigurationCheck check;
  const fs::path homePath = home;
  const std::string iniPath = (homePath / kConfigurationFile).string();
  const ProfileFile profile = ProfileFile::Load(iniPath);
  const DriverConfiguration c = ReadConfiguration(iniPath);
  SettingsReport report(profile, check);

  std::error_code error;
  if (!fs::exists(iniPath, error)) {
    report.Problem(iniPath + " does not exist: every key has its default");
  } else if (fs::is_directory(iniPath, error)) {
    report.Problem(iniPath + " is a directory");
  } else if (std::FILE* file = std::fopen(iniPath.c_str(), "r"); file == nullptr) {
    report.Problem(iniPath + " cannot be read: " + std::strerror(errno) +
                   "; every key has its default");
  } else {
    std::fclose(file);
    report.Note("configuration " + iniPath);
  }

  ReportSettings(profile, c, report);

  CheckJournalDirectory(homePath, c.pathForSoob, report);
  CheckReceiverLibrary(homePath, report);
  report.Note(check.problems == 0   ? std::string("no problem")
              : check.problems == 1 ? std::string("1 problem")
                                    : std::to_string(check.problems) + " problems");
  return check;
}

}  // namespace tessar
