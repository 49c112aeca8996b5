// The records of the delivery journal and their bytes, without any I/O.
//
// The journal file is a magic header followed by records, each framed as
//   u32 body length, u32 CRC-32 of the body, body
// and each body starts with its kind byte. Everything is little-endian.
// A reader replays every whole record and stops at the first one that is
// cut short or fails its check (a write torn by a crash or a power cut):
// what lies behind it was never acknowledged, because every acknowledgement
// waits for the sync that covers its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/records.h"
#include "conversion/zone_memory.h"

namespace tessar {

inline constexpr char kJournalMagic[8] = {'T', 'S', 'R', 'J', 'R', 'N', 'L', '1'};
inline constexpr size_t kJournalHeaderSize = sizeof kJournalMagic;
// No record is larger: a length above it is a damaged file, not a record.
inline constexpr uint32_t kMostJournalRecordBytes = 1 << 20;

enum class JournalKind : uint8_t {
  // The next identifiers to hand out; the first record of a compacted file.
  kCounters = 1,
  // A message the driver has taken, with the moment it took it.
  kAccepted = 2,
  // The decoding of one accepted message: the events it made and the zone
  // records it changed. Message 0 stands for events imported from storage.
  kDecoded = 3,
  // Events the server has confirmed.
  kConfirmed = 4,
};

struct AcceptedMessage {
  uint64_t id = 0;
  int32_t source = 0;
  double acceptedAt = 0;  // OLE Automation date, local time
  Bytes bytes;
  bool operator==(const AcceptedMessage&) const = default;
};

struct JournalEvent {
  uint64_t id = 0;
  CodedPayload item;
  bool operator==(const JournalEvent&) const = default;
};

struct DecodedMessage {
  uint64_t messageId = 0;
  std::vector<JournalEvent> events;
  std::vector<ZoneWrite> zoneWrites;
};

Bytes JournalHeader();
Bytes EncodeCounters(uint64_t nextMessageId, uint64_t nextEventId);
Bytes EncodeAccepted(const AcceptedMessage& message);
Bytes EncodeDecoded(const DecodedMessage& decoded);
Bytes EncodeConfirmed(const std::vector<uint64_t>& eventIds);

// What a journal file holds once replayed.
struct JournalContents {
  // Accepted and not decoded, in the order they were accepted.
  std::vector<AcceptedMessage> undecoded;
  // Decoded and not confirmed, in the order they were made.
  std::vector<JournalEvent> unconfirmed;
  // Every zone record write in the file, in order: applied over the
  // zone-state file, they repair whatever a crash left unwritten or torn.
  std::vector<ZoneWrite> zoneWrites;
  uint64_t nextMessageId = 1;
  uint64_t nextEventId = 1;
  // Bytes from the start of the file up to the end of the last whole record.
  size_t validBytes = 0;
  // Set when bytes follow the last whole record, with what was wrong there.
  bool tornTail = false;
  std::string tailProblem;
  // The file does not start with the journal's header.
  bool foreign = false;
};

// Replays a journal file's bytes. Never throws on any input.
JournalContents ReadJournal(const uint8_t* data, size_t size);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace tessar
