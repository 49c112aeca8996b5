/*
 * Backs the zone-state memory with one file that is kept open and exclusively locked. Open loads
 * the file's bytes into the memory, Write stores single records at their offsets, Rewrite replaces
 * the whole file with an image, and Sync flushes it. After Open, failures go to the FailureReport
 * rather than throwing. writeFailed_ is set by a failed Write or Rewrite and cleared only by a
 * Rewrite that succeeds. Without an opened file, every later method does nothing and Rewrite and
 * Sync return false.
 */
#include "conversion/zone_state_file.h"

#include <stdexcept>

namespace tessar {

void ZoneStateFile::Open(const std::string& path, ZoneStateMemory& memory) {
  path_ = path;
  files::Status status;
  file_ = files::RandomAccessFile::OpenOrCreate(path, status);
  if (!file_)
    throw std::runtime_error("Cannot open " + path + ": " + status.reason);
  // Two drivers in one home would overwrite each other's zone state and spool
  // files; the second one stops here.
  status = file_->LockExclusive();
  if (!status) {
    file_.reset();
    throw std::runtime_error("Cannot lock " + path + ": " + status.reason +
                             " (another copy of the driver runs in this directory)");
  }
  files::Bytes bytes;
  status = file_->ReadAll(bytes);
  if (!status)
    throw std::runtime_error("Cannot read " + path + ": " + status.reason);
  memory.Load(std::move(bytes));
}

void ZoneStateFile::Write(const ZoneWrite& write) {
  if (!file_)
    return;
  const files::Status status = file_->WriteAt(write.offset, write.bytes.data(), write.bytes.size());
  if (status)
    return;
  // The image keeps the record; the next compaction writes the whole image.
  writeFailed_ = true;
  report_.Failure(
      "zone state not stored in " + path_ + " at offset " + std::to_string(write.offset),
      status.reason);
}

bool ZoneStateFile::Rewrite(const Bytes& image) {
  if (!file_)
    return false;
  // Truncating to the image's size leaves no old bytes past a shorter image. Each step runs only
  // if the one before it succeeded.
  files::Status status = file_->WriteAt(0, image.data(), image.size());
  if (status)
    status = file_->Truncate(image.size());
  if (status)
    status = file_->Sync();
  writeFailed_ = !status;
  if (!status)
    report_.Failure("zone state not repaired in " + path_, status.reason);
  return static_cast<bool>(status);
}

bool ZoneStateFile::Sync() {
  if (!file_)
    return false;
  const files::Status status = file_->Sync();
  if (!status)
    report_.Failure("zone state not synced in " + path_, status.reason);
  return static_cast<bool>(status);
}

}  // namespace tessar
