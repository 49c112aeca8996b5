/*
 * Builds test inputs and inspects results for the conversion's tests. Messages are packed bit by
 * bit from their fields, and payloads are copied into packed records. FakeLink hands out
 * increasing sequence numbers, queues posts only while it has room, and remembers the queued ones
 * until ConfirmAll passes them to the conversion or the journal. The file helpers work on real
 * paths, and FileSizeLimit lowers the process's file size limit while SIGXFSZ is ignored, so
 * writes past the limit fail instead of ending the process.
 */
#include "conversion_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessar::testing {

stru_arb Message(const MessageFields& fields) {
  stru_arb message(kReceiverMessageSize, 0);
  uint8_t* body = message.data() + kBodyOffset;
  body[0] = fields.subaddress;
  body[1] = fields.route;
  // The device is split across two bytes, with its low four bits above the test flag and the three
  // type bits. Device 0x123 with type 2 gives body[2] = 0x12 and body[3] = 0x32, plus the flag
  // when `test` is set.
  body[2] = static_cast<uint8_t>(fields.device >> 4);
  body[3] = static_cast<uint8_t>(((fields.device & 0x0F) << 4) | (fields.test ? kTestFlag : 0) |
                                 (fields.type & 0x07));
  // Body byte 4 stays zero; the zones fill bytes 5 to 12.
  std::copy(fields.zones.begin(), fields.zones.end(), body + 5);
  return message;
}

ZoneMatrix Zones(std::initializer_list<int> zones) {
  ZoneMatrix matrix{};
  for (const int zone : zones)
    matrix[static_cast<size_t>(7 - (zone - 1) / 8)] |= static_cast<uint8_t>(1u << ((zone - 1) % 8));
  return matrix;
}

EventRecord ParseEvent(const Bytes& payload) {
  if (payload.size() != sizeof(EventRecord))
    throw std::runtime_error("not an event record");
  EventRecord record;
  // Only an exact size is accepted, and the bytes are copied into a local so the packed record is
  // never read through a cast pointer.
  std::memcpy(&record, payload.data(), sizeof record);
  return record;
}

MeasurementRecord ParseMeasurement(const Bytes& payload) {
  if (payload.size() != sizeof(MeasurementRecord))
    throw std::runtime_error("not a measurement record");
  MeasurementRecord record;
  std::memcpy(&record, payload.data(), sizeof record);
  return record;
}

PostResult FakeLink::PostPacket(int32_t code, const Bytes& payload) {
  PostResult result;
  // Every call uses up a sequence number, even a refused one. room counts down to zero, while a
  // negative room never changes and so never refuses.
  result.sequence = sequence++;
  if (room == 0)
    return result;
  if (room > 0)
    --room;
  result.queued = true;
  posts.push_back({code, payload});
  sequences.push_back(result.sequence);
  unconfirmed.push_back(result.sequence);
  return result;
}

void FakeLink::ConfirmAll(EventConversion& conversion) {
  // They are confirmed oldest first, and the list is then cleared, so a second call confirms
  // nothing.
  for (const uint64_t posted : unconfirmed)
    conversion.OnConfirmed(posted);
  unconfirmed.clear();
}

void FakeLink::ConfirmAll(DeliveryJournal& journal) {
  for (const uint64_t posted : unconfirmed)
    journal.OnConfirmed(posted);
  unconfirmed.clear();
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FilesEndingWith(const std::string& directory, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void SetModified(const std::string& path, int64_t seconds) {
  // The access and modification times are both set to the same whole second.
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat " + path);
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &old_) != 0)
    throw std::runtime_error("getrlimit");
  // The signal is ignored before the limit is lowered, so a write past the limit fails with EFBIG;
  // if setrlimit fails, the old handler is put back.
  oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::signal(SIGXFSZ, oldHandler_);
    throw std::runtime_error("setrlimit");
  }
  active_ = true;
}

void FileSizeLimit::Lift() {
  // active_ makes the restore happen once, whether Lift is called directly or by the destructor.
  if (!active_)
    return;
  setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, oldHandler_);
  active_ = false;
}

}  // namespace tessar::testing
