// Helpers for the conversion's tests: receiver messages built from their
// fields, a server link that records what is posted and confirms it, a window
// that records what the cycle shows, reading files back and a file size limit
// that makes writes fail as on a full disk.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/decoding_cycle.h"
#include "conversion/dispatch.h"
#include "conversion/records.h"

namespace tessar::testing {

// A 23-byte ReceiverMessage; `zones` are body bytes 5..12.
struct MessageFields {
  int device = 0;
  int type = 2;
  bool test = false;
  uint8_t subaddress = 0;
  uint8_t route = 0;
  std::array<uint8_t, 8> zones{};
};
stru_arb Message(const MessageFields& fields);
// The zone matrix with the given zones (1..64) set.
ZoneMatrix Zones(std::initializer_list<int> zones);

// The records are packed: the tests read their wider fields through a copy
// (`+record.zone`), since a reference to one may be misaligned.
EventRecord ParseEvent(const Bytes& payload);
MeasurementRecord ParseMeasurement(const Bytes& payload);

// Records every post and refuses posts while its ring is full. It keeps the
// sequence numbers of the queued posts the server has not yet confirmed;
// ConfirmAll confirms them, as the session does when the server answers.
// One thread only.
class FakeLink : public ServerLink {
 public:
  bool Online() const override { return online; }
  PostResult PostPacket(int32_t code, const Bytes& payload) override;
  // The server confirms every packet posted and not yet confirmed.
  void ConfirmAll(EventConversion& conversion);
  void ConfirmAll(DeliveryJournal& journal);

  bool online = true;
  int room = -1;  // how many more posts are queued; -1 for no limit
  uint64_t sequence = 0;
  std::vector<CodedPayload> posts;
  // The sequence number of each post, in the order of `posts`.
  std::vector<uint64_t> sequences;
  // The queued posts not yet confirmed, oldest first.
  std::vector<uint64_t> unconfirmed;
};

class RecordingConversionWindow : public ConversionWindow {
 public:
  void SetElapsedText(const std::string& text) override { elapsed.push_back(text); }
  void ReportError(const std::string& text) override { errors.push_back(text); }
  std::vector<std::string> elapsed;
  std::vector<std::string> errors;
};

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
// The names in a directory that end with `suffix`, sorted.
std::vector<std::string> FilesEndingWith(const std::string& directory, const std::string& suffix);
// Sets a file's modification time to `seconds` since 1970.
void SetModified(const std::string& path, int64_t seconds);

// While it lives, files of this process cannot grow past `bytes`
// (RLIMIT_FSIZE): writes beyond fail with EFBIG, as on a full disk. SIGXFSZ
// is ignored meanwhile; the old limit and handler come back at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores the old limit now.
  void Lift();

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
  bool active_ = false;
};

}  // namespace tessar::testing
