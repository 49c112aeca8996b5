// Small helpers the benchmarks share: a temporary directory removed at the
// end, the file system a path lives on (what `df -T` would say), and a
// percentile of sorted figures.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace tessar::bench {

// A new directory `parent`/`stem`-XXXXXX, removed with everything in it when
// the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory(const std::filesystem::path& parent, const std::string& stem) {
    std::string pattern = (parent / (stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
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
