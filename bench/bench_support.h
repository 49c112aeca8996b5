// Small helpers the benchmarks share: their command line (--help, --version,
// checked values, exit status 2 for a mistake), temporary directories that
// are removed at the end and also when SIGINT or SIGTERM ends the run, the
// file system a path lives on (what `df -T` would say), and a percentile of
// sorted figures.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arguments.h"
#include "tessar_version.h"

namespace tessar::bench {

// --- The command line ---

// One option of a benchmark.
struct Option {
  const char* name;         // "--seconds"
  const char* placeholder;  // the value in the usage ("S"); null for an option without one
  const char* meaning;      // what it sets, for --help, with its default
  const char* need;         // what the value must be ("a number of seconds 0.1-86400")
  // Takes the value (or "" for an option without one); false refuses it.
  std::function<bool(const std::string&)> take;
};

// A whole number within [low, high] into `target`.
inline std::function<bool(const std::string&)> IntegerInto(int& target, int low, int high) {
  return [&target, low, high](const std::string& text) {
    const auto value = tools::ParseInt(text, low, high);
    if (value)
      target = *value;
    return value.has_value();
  };
}

// A number of seconds within [low, high] into `target`.
inline std::function<bool(const std::string&)> SecondsInto(double& target, double low,
                                                           double high) {
  return [&target, low, high](const std::string& text) {
    const auto value = tools::ParseSeconds(text, low, high);
    if (value)
      target = *value;
    return value.has_value();
  };
}

// A text that is not empty into `target`.
inline std::function<bool(const std::string&)> TextInto(std::string& target) {
  return [&target](const std::string& text) {
    if (!text.empty())
      target = text;
    return !text.empty();
  };
}

// What ParseOptions returns when the benchmark is to run.
inline constexpr int kRun = -1;

// Reads the command line against `options`, plus --help (the usage on
// standard output) and --version. kRun, or the exit status to end with: 0
// after --help or --version, 2 after an unknown option or a value that is
// missing or refused (said on standard error).
inline int ParseOptions(int argc, char** argv, const char* program, const char* purpose,
                        const std::vector<Option>& options) {
  const auto usage = [&](FILE* out) {
    std::fprintf(out, "Usage: %s [options]\n%s\n\nOptions:\n", program, purpose);
    for (const Option& option : options) {
      const std::string name = std::string(option.name) +
                               (option.placeholder ? std::string(" ") + option.placeholder : "");
      std::fprintf(out, "  %-22s %s%s%s\n", name.c_str(), option.meaning, option.need ? ": " : "",
                   option.need ? option.need : "");
    }
    std::fprintf(out, "  %-22s %s\n  %-22s %s\n", "--help", "this text", "--version",
                 "the program's version");
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      usage(stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("%s %s\n", program, kProgramVersion);
      return 0;
    }
    const auto option = std::find_if(options.begin(), options.end(),
                                     [&](const Option& o) { return argument == o.name; });
    if (option == options.end()) {
      std::fprintf(stderr, "%s: unknown option %s (try --help)\n", program, argument.c_str());
      return 2;
    }
    if (option->placeholder == nullptr) {
      option->take("");
      continue;
    }
    if (i + 1 == argc || !option->take(argv[i + 1])) {
      std::fprintf(stderr, "%s: %s needs %s\n", program, option->name,
                   option->need ? option->need : "a value");
      return 2;
    }
    ++i;
  }
  return kRun;
}

// --- Cleaning up when interrupted ---

// What is removed and ended when SIGINT or SIGTERM ends a benchmark: its
// temporary directories and its child processes. The signal handler only
// writes the signal's number to a pipe; a thread of its own does the
// cleaning (nothing a handler may not call runs in one) and then ends the
// program by the same signal, so the caller sees how it ended.
class InterruptCleanup {
 public:
  static void AddDirectory(const std::string& path) {
    Update([&] { The().directories_.insert(path); });
  }
  static void RemoveDirectory(const std::string& path) {
    Update([&] { The().directories_.erase(path); });
  }
  static void AddChild(pid_t pid) {
    Update([&] { The().children_.insert(pid); });
  }
  static void RemoveChild(pid_t pid) {
    Update([&] { The().children_.erase(pid); });
  }

 private:
  static InterruptCleanup& The() {
    static InterruptCleanup cleanup;
    return cleanup;
  }
  static int& PipeWriteEnd() {
    static int descriptor = -1;
    return descriptor;
  }
  static void OnSignal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    const ssize_t written = write(PipeWriteEnd(), &number, 1);
    (void)written;
  }

  // Runs `edit` under the lock; the first one installs the handlers.
  template <typename Edit>
  static void Update(const Edit& edit) {
    InterruptCleanup& cleanup = The();
    std::lock_guard lock(cleanup.mutex_);
    edit();
    if (cleanup.watching_)
      return;
    int ends[2];
    if (pipe(ends) != 0)
      return;
    cleanup.watching_ = true;
    PipeWriteEnd() = ends[1];
    std::thread([reader = ends[0]] { Watch(reader); }).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  static void Watch(int reader) {
    unsigned char number = 0;
    while (read(reader, &number, 1) != 1) {
    }
    InterruptCleanup& cleanup = The();
    {
      std::lock_guard lock(cleanup.mutex_);
      for (const pid_t child : cleanup.children_) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
      for (const std::string& directory : cleanup.directories_) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
      }
      std::fprintf(stderr, "interrupted: temporary directories removed\n");
    }
    signal(number, SIG_DFL);
    raise(number);
    _exit(128 + number);
  }

  std::mutex mutex_;
  bool watching_ = false;
  std::set<std::string> directories_;
  std::set<pid_t> children_;
};

// A new directory `parent`/`stem`-XXXXXX, removed with everything in it when
// the object goes, or when SIGINT or SIGTERM ends the program.
class TemporaryDirectory {
 public:
  TemporaryDirectory(const std::filesystem::path& parent, const std::string& stem) {
    std::string pattern = (parent / (stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      InterruptCleanup::AddDirectory(path_);
    }
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
      InterruptCleanup::RemoveDirectory(path_);
    }
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  bool Made() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // The path with a trailing '/', as the journal's settings want it.
  std::string Prefix() const { return path_ + "/"; }

 private:
  std::string path_;
};

// "ext4 on /dev/vda, mounted on /": the mount that holds `path`, read from
// /proc/self/mounts (the longest mount point that is a prefix of the path).
inline std::string FileSystemOf(const std::string& path) {
  std::error_code error;
  const std::string real = std::filesystem::canonical(path, error).string();
  if (error)
    return "unknown";
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::string best;
  std::string bestMount;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type))
      continue;
    const bool covers =
        mountPoint == "/" || (real.rfind(mountPoint, 0) == 0 &&
                              (real.size() == mountPoint.size() || real[mountPoint.size()] == '/'));
    if (covers && mountPoint.size() >= bestMount.size()) {
      bestMount = mountPoint;
      best = type + " on " + device + ", mounted on " + mountPoint;
    }
  }
  return best.empty() ? "unknown" : best;
}

// The value below which `share` of the sorted values lie (nearest rank).
inline double Percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty())
    return 0;
  const size_t rank = static_cast<size_t>(share * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace tessar::bench
