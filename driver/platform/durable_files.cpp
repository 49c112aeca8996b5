/*
 * Wraps POSIX file calls for whole-file reads, create-once durable writes, renames, directory
 * syncs and a batched directory listing, and turns every errno into a Status through Failed so
 * callers test flags rather than numbers. A durable replace is built from calls made in order:
 * CreateDurable writes and fsyncs a new file, a rename moves it into place, and SyncDirectory
 * makes the new entry survive a power cut. RandomAccessFile owns one descriptor from OpenOrCreate
 * until it is destroyed, and does positioned writes, fdatasync, truncation and advisory locking on
 * it. ProbeExclusiveLock tests the same lock from a descriptor of its own without keeping it.
 */
#include "platform/durable_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessar::files {
namespace {

// The 256-byte buffer is space that strerror_r may fill; the returned text is copied into the
// string before the buffer goes out of scope.
std::string Reason(int error) {
  char text[256];
  // The GNU strerror_r returns the text, which may not live in `text`.
  return strerror_r(error, text, sizeof text);
}

// EEXIST sets exists (a taken name in CreateDurable or RenameNoReplace), ENOENT sets missing, and
// EACCES or EPERM sets denied; any other errno gives only ok false and the reason.
Status Failed(int error) {
  Status status;
  status.ok = false;
  status.exists = error == EEXIST;
  status.missing = error == ENOENT;
  status.denied = error == EACCES || error == EPERM;
  status.reason = Reason(error);
  return status;
}

// DirectoryOf returns "" for a bare name, and opening "" fails with ENOENT, so the empty prefix
// becomes ".".
std::string OsDirectory(const std::string& directory) {
  return directory.empty() ? "." : directory;
}

// Loops because write and pwrite may take fewer bytes than asked. A positioned write adds the
// bytes done to the start offset: 100 bytes at 4096, cut after 60, go on with 40 bytes at 4156. An
// unpositioned write uses the descriptor's own advancing position.
Status WriteFully(int descriptor, const uint8_t* data, size_t size, uint64_t offset,
                  bool positioned) {
  size_t done = 0;
  while (done < size) {
    const ssize_t written =
        positioned ? pwrite(descriptor, data + done, size - done, static_cast<off_t>(offset + done))
                   : write(descriptor, data + done, size - done);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return Failed(errno);
    }
    done += static_cast<size_t>(written);
  }
  return {};
}

// Reads with pread from offset 0 whatever the descriptor's position, in 64 KiB chunks, until a
// read returns 0. The fstat size only reserves capacity, so a file that changes size meanwhile is
// still read to its real end.
Status ReadFully(int descriptor, Bytes& bytes) {
  bytes.clear();
  struct stat info {};
  if (fstat(descriptor, &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(descriptor, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return Failed(errno);
    }
    if (got == 0)
      return {};
    bytes.insert(bytes.end(), buffer, buffer + got);
    offset += got;
  }
}

}  // namespace

std::optional<FileInfo> Stat(const std::string& path) {
  struct stat info {};
  // Directories and other non-regular files are reported as absent, just as a failed stat is.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  // The time is packed into one integer: 2 s and 5 ns give 2000000005.
  return FileInfo{static_cast<int64_t>(info.st_size),
                  static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

Status ReadFile(const std::string& path, Bytes& bytes) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    return Failed(errno);
  const Status status = ReadFully(descriptor, bytes);
  close(descriptor);
  return status;
}

Status CreateDurable(const std::string& path, const Bytes& bytes, FileInfo* info) {
  // O_EXCL makes the open fail with EEXIST when the name is taken, and the early return that
  // follows leaves the existing file alone.
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor < 0)
    return Failed(errno);
  Status status = WriteFully(descriptor, bytes.data(), bytes.size(), 0, false);
  // fsync runs only after every byte is written, so success means the whole content has reached
  // the disk.
  if (status && fsync(descriptor) != 0)
    status = Failed(errno);
  struct stat written {};
  // A failing fstat leaves *info untouched while the call still succeeds.
  if (status && info && fstat(descriptor, &written) == 0)
    *info = FileInfo{
        static_cast<int64_t>(written.st_size),
        static_cast<int64_t>(written.st_mtim.tv_sec) * 1000000000 + written.st_mtim.tv_nsec};
  // A close error counts only when nothing failed before it, so the first reason is kept.
  if (close(descriptor) != 0 && status)
    status = Failed(errno);
  // Any failure after the create removes the partial file, so a retry under the same name is not
  // refused with EEXIST.
  if (!status)
    unlink(path.c_str());
  return status;
}

Status SyncFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    return Failed(errno);
  Status status;
  if (fsync(descriptor) != 0)
    status = Failed(errno);
  close(descriptor);
  return status;
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  // EINVAL or ENOSYS means the flag is not supported; any other errno, EEXIST included, is
  // returned as the failure.
  if (errno != EINVAL && errno != ENOSYS)
    return Failed(errno);
  // A file system without the no-replace rename: a hard link is just as
  // unable to replace an existing name.
  if (link(from.c_str(), to.c_str()) != 0)
    return Failed(errno);
  // The result of unlink is not checked: once the link exists, `to` already names the file.
  unlink(from.c_str());
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0)
    return Failed(errno);
  return {};
}

Status SyncDirectory(const std::string& directory) {
  const int descriptor = open(OsDirectory(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0)
    return Failed(errno);
  Status status;
  // EINVAL is treated as success here, as a file system that cannot sync a directory reports it.
  if (fsync(descriptor) != 0 && errno != EINVAL)
    status = Failed(errno);
  close(descriptor);
  return status;
}

Status Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0)
    return Failed(errno);
  return {};
}

std::string DirectoryOf(const std::string& path) {
  // The slash is kept: "a/b/c" gives "a/b/", "/c" gives "/", and "c" gives "".
  const size_t separator = path.rfind('/');
  return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

Status MakeDirectories(const std::string& directory) {
  if (directory.empty())
    return {};
  std::string path;
  size_t at = 0;
  // Tries each prefix that ends before a '/', then the whole path. The search starts at at+1, so a
  // leading '/' is never a prefix of its own: "/x/y" tries "/x" and then "/x/y".
  while (at != std::string::npos) {
    at = directory.find('/', at + 1);
    path = directory.substr(0, at);
    if (path.empty() || path == ".")
      continue;
    // The result of SyncDirectory is ignored. An existing component (EEXIST) is passed over, and
    // the final stat reports ENOTDIR when the whole path is not a directory.
    if (mkdir(path.c_str(), 0755) == 0) {
      // The new directory's entry is made durable in its parent, so that a
      // power cut cannot take it, and what is written into it, away.
      SyncDirectory(DirectoryOf(path));
    } else if (errno != EEXIST) {
      return Failed(errno);
    }
  }
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0)
    return Failed(errno);
  if (!S_ISDIR(info.st_mode))
    return Failed(ENOTDIR);
  return {};
}

// The descriptor is closed only here, so a lock taken by LockExclusive lasts as long as the
// object.
RandomAccessFile::~RandomAccessFile() {
  close(descriptor_);
}

Status ProbeExclusiveLock(const std::string& path, bool* held) {
  *held = false;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0)
    return Failed(errno);
  Status status;
  // A shared lock is granted only while nobody holds an exclusive one, and it is released at once.
  // EWOULDBLOCK means one is held; any other error fails and leaves *held false.
  if (flock(descriptor, LOCK_SH | LOCK_NB) == 0)
    flock(descriptor, LOCK_UN);
  else if (errno == EWOULDBLOCK)
    *held = true;
  else
    status = Failed(errno);
  close(descriptor);
  return status;
}

std::unique_ptr<RandomAccessFile> RandomAccessFile::OpenOrCreate(const std::string& path,
                                                                 Status& status) {
  // Without O_EXCL an existing file is opened unchanged. status is reset on success, so a reused
  // Status keeps no old failure.
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    status = Failed(errno);
    return nullptr;
  }
  status = {};
  return std::unique_ptr<RandomAccessFile>(new RandomAccessFile(descriptor));
}

Status RandomAccessFile::LockExclusive() {
  // A status check holds a shared lock for a moment (ProbeExclusiveLock);
  // another copy of the driver holds its lock for good. Trying again a few
  // times tells the two apart.
  constexpr int kAttempts = 10;
  constexpr useconds_t kPauseUs = 10000;
  // The loop pauses after attempts 1 to 9, nine pauses of 10 ms, and then returns the tenth
  // EWOULDBLOCK as the failure. Any other error fails at once.
  for (int attempt = 1;; ++attempt) {
    if (flock(descriptor_, LOCK_EX | LOCK_NB) == 0)
      return {};
    const int error = errno;
    if (error != EWOULDBLOCK || attempt == kAttempts)
      return Failed(error);
    usleep(kPauseUs);
  }
}

Status RandomAccessFile::ReadAll(Bytes& bytes) const {
  return ReadFully(descriptor_, bytes);
}

Status RandomAccessFile::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  return WriteFully(descriptor_, data, size, offset, true);
}

Status RandomAccessFile::Sync() {
  if (fdatasync(descriptor_) != 0)
    return Failed(errno);
  return {};
}

Status RandomAccessFile::Truncate(uint64_t size) {
  if (ftruncate(descriptor_, static_cast<off_t>(size)) != 0)
    return Failed(errno);
  return {};
}

DirectoryReader::DirectoryReader(const std::string& directory) {
  // A failed open leaves handle_ null, so Opened is false and Next returns false at once; failure_
  // keeps the reason.
  handle_ = opendir(OsDirectory(directory).c_str());
  if (!handle_)
    failure_ = Reason(errno);
}

DirectoryReader::~DirectoryReader() {
  if (handle_)
    closedir(static_cast<DIR*>(handle_));
}

// Appends to names without clearing it. A limit of 0 returns true without reading.
bool DirectoryReader::Next(size_t limit, std::vector<std::string>& names) {
  if (!handle_)
    return false;
  for (size_t taken = 0; taken < limit;) {
    // errno is cleared first because readdir returns null both at the end and on an error; only a
    // non-zero errno marks the error.
    errno = 0;
    const dirent* entry = readdir(static_cast<DIR*>(handle_));
    if (!entry) {
      if (errno != 0)
        failure_ = Reason(errno);
      // The handle is closed at the end, so Opened turns false and later calls return false. Names
      // taken earlier in this call stay in names.
      closedir(static_cast<DIR*>(handle_));
      handle_ = nullptr;
      return false;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    names.emplace_back(name);
    ++taken;
  }
  return true;
}

}  // namespace tessar::files
