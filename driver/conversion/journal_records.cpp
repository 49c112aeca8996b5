/*
 * Encodes journal records and replays a journal file into JournalContents. Each record is framed
 * as a 4-byte body length and a CRC-32 of the body, followed by the body itself, whose first byte
 * is the JournalKind; fields are copied in the machine's byte order. ReadJournal checks the file
 * header, then walks the records and hands each one that frames and checks correctly to Replay.
 * The walk stops at the first record that is short, out of range, fails its check or is not
 * understood. Replay cancels accepted messages with Decoded records and events with Confirmed
 * records, in either order, and Finish keeps the survivors in file order.
 */
#include "conversion/journal_records.h"

#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tessar {
namespace {

constexpr size_t kRecordHeaderSize = 8;

// Builds the lookup table for the common reflected CRC-32 (polynomial 0xEDB88320), one entry per
// byte value.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

class Writer {
 public:
  // The kind byte is the first byte of the body, so it is covered by the CRC and counted in the
  // length.
  explicit Writer(JournalKind kind) { body_.push_back(static_cast<uint8_t>(kind)); }
  template <typename T>
  void Put(T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    body_.insert(body_.end(), bytes, bytes + sizeof(T));
  }
  void PutBytes(const uint8_t* data, size_t size) { body_.insert(body_.end(), data, data + size); }
  // The framed record.
  Bytes Frame() const {
    Bytes record;
    record.reserve(kRecordHeaderSize + body_.size());
    // Example: a Counters body is 1 kind byte plus two 8-byte ids, 17 bytes, so its framed record
    // is 25 bytes.
    const uint32_t length = static_cast<uint32_t>(body_.size());
    const uint32_t crc = Crc32(body_.data(), body_.size());
    uint8_t header[kRecordHeaderSize];
    std::memcpy(header, &length, 4);
    std::memcpy(header + 4, &crc, 4);
    record.insert(record.end(), header, header + kRecordHeaderSize);
    record.insert(record.end(), body_.begin(), body_.end());
    return record;
  }

 private:
  Bytes body_;
};

// Reads a record body; every read past the end fails and sticks.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T Get() {
    // A failed read returns a zero value, so callers check Ok or AtEnd once after a group of reads
    // rather than after each one.
    T value{};
    if (!Has(sizeof(T)))
      return value;
    std::memcpy(&value, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  bool GetBytes(size_t count, Bytes& bytes) {
    if (!Has(count))
      return false;
    bytes.assign(data_ + at_, data_ + at_ + count);
    at_ += count;
    return true;
  }
  bool Ok() const { return ok_; }
  // AtEnd lets decoders reject bodies with trailing bytes as well as bodies that are too short.
  bool AtEnd() const { return ok_ && at_ == size_; }

 private:
  bool Has(size_t count) {
    // Comparing against size_ - at_ avoids the overflow that at_ + count could hit with a huge
    // count read from the file; at_ never exceeds size_.
    if (!ok_ || size_ - at_ < count)
      ok_ = false;
    return ok_;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

void PutPayload(Writer& writer, const CodedPayload& item) {
  writer.Put<int32_t>(item.code);
  writer.Put<uint32_t>(static_cast<uint32_t>(item.payload.size()));
  writer.PutBytes(item.payload.data(), item.payload.size());
}

bool GetPayload(Reader& reader, CodedPayload& item) {
  item.code = reader.Get<int32_t>();
  const uint32_t size = reader.Get<uint32_t>();
  return reader.Ok() && reader.GetBytes(size, item.payload);
}

// The replay's state while records are read.
class Replay {
 public:
  explicit Replay(JournalContents& contents) : contents_(contents) {}

  // False when the body is not a record this reader understands.
  bool Apply(const uint8_t* body, size_t size) {
    // size is at least 1, because ReadJournal rejects zero lengths, so body[0] and size - 1 are
    // valid.
    Reader reader(body + 1, size - 1);
    switch (static_cast<JournalKind>(body[0])) {
      case JournalKind::kCounters: {
        const uint64_t messageId = reader.Get<uint64_t>();
        const uint64_t eventId = reader.Get<uint64_t>();
        if (!reader.AtEnd())
          return false;
        Raise(contents_.nextMessageId, messageId);
        Raise(contents_.nextEventId, eventId);
        return true;
      }
      case JournalKind::kAccepted: {
        AcceptedMessage message;
        message.id = reader.Get<uint64_t>();
        message.source = reader.Get<int32_t>();
        message.acceptedAt = reader.Get<double>();
        const uint32_t count = reader.Get<uint32_t>();
        // Id 0 is refused because 0 marks a dropped entry in the vectors below.
        if (!reader.Ok() || !reader.GetBytes(count, message.bytes) || !reader.AtEnd() ||
            message.id == 0)
          return false;
        Raise(contents_.nextMessageId, message.id + 1);
        // An Accepted record whose message was already decoded, or is already held, adds nothing.
        if (decodedIds_.count(message.id) == 0 && undecodedAt_.count(message.id) == 0) {
          undecodedAt_[message.id] = undecoded_.size();
          undecoded_.push_back(std::move(message));
        }
        return true;
      }
      case JournalKind::kDecoded: {
        const uint64_t messageId = reader.Get<uint64_t>();
        const uint32_t events = reader.Get<uint32_t>();
        std::vector<JournalEvent> made;
        // The loops also stop on a failed read, so a huge count in a bad record cannot make them
        // run long.
        for (uint32_t i = 0; i < events && reader.Ok(); ++i) {
          JournalEvent event;
          event.id = reader.Get<uint64_t>();
          if (!GetPayload(reader, event.item) || event.id == 0)
            return false;
          made.push_back(std::move(event));
        }
        const uint32_t writes = reader.Get<uint32_t>();
        std::vector<ZoneWrite> zoneWrites;
        for (uint32_t i = 0; i < writes && reader.Ok(); ++i) {
          ZoneWrite write;
          write.offset = reader.Get<uint64_t>();
          Bytes record;
          // Each zone write must start at a multiple of the zone record size and stay within the
          // bound, or the record is not understood.
          if (!reader.GetBytes(kZoneRecordSize, record) || write.offset % kZoneRecordSize != 0 ||
              write.offset > uint64_t{1} << 40)
            return false;
          std::memcpy(write.bytes.data(), record.data(), kZoneRecordSize);
          zoneWrites.push_back(write);
        }
        if (!reader.AtEnd())
          return false;
        // Message id 0, as in a compacted file's carried events, marks no message as decoded.
        if (messageId != 0) {
          decodedIds_.insert(messageId);
          if (const auto found = undecodedAt_.find(messageId); found != undecodedAt_.end()) {
            undecoded_[found->second].id = 0;  // decoded: left out below
            undecodedAt_.erase(found);
          }
        }
        for (JournalEvent& event : made) {
          Raise(contents_.nextEventId, event.id + 1);
          // Events already confirmed, or already held, are not added again, so a Confirmed record
          // that comes before its Decoded record still drops the event.
          if (confirmed_.count(event.id) == 0 && unconfirmedAt_.count(event.id) == 0) {
            unconfirmedAt_[event.id] = unconfirmed_.size();
            unconfirmed_.push_back(std::move(event));
          }
        }
        // Zone writes are kept for every valid Decoded record, in file order, even when its events
        // have been confirmed.
        contents_.zoneWrites.insert(contents_.zoneWrites.end(), zoneWrites.begin(),
                                    zoneWrites.end());
        return true;
      }
      case JournalKind::kConfirmed: {
        const uint32_t count = reader.Get<uint32_t>();
        std::vector<uint64_t> ids;
        for (uint32_t i = 0; i < count && reader.Ok(); ++i)
          ids.push_back(reader.Get<uint64_t>());
        if (!reader.AtEnd())
          return false;
        // Setting the id to 0 drops the entry without erasing from the vector, so the indices
        // stored in unconfirmedAt_ stay valid.
        for (uint64_t id : ids) {
          confirmed_.insert(id);
          if (const auto found = unconfirmedAt_.find(id); found != unconfirmedAt_.end()) {
            unconfirmed_[found->second].id = 0;
            unconfirmedAt_.erase(found);
          }
        }
        return true;
      }
    }
    // An unknown kind stops the replay here, and everything from this record on becomes the torn
    // tail.
    return false;
  }

  void Finish() {
    for (AcceptedMessage& message : undecoded_) {
      if (message.id != 0)
        contents_.undecoded.push_back(std::move(message));
    }
    for (JournalEvent& event : unconfirmed_) {
      if (event.id != 0)
        contents_.unconfirmed.push_back(std::move(event));
    }
  }

 private:
  static void Raise(uint64_t& next, uint64_t atLeast) {
    if (atLeast > next)
      next = atLeast;
  }

  JournalContents& contents_;
  std::vector<AcceptedMessage> undecoded_;
  std::unordered_map<uint64_t, size_t> undecodedAt_;
  std::unordered_set<uint64_t> decodedIds_;
  std::vector<JournalEvent> unconfirmed_;
  std::unordered_map<uint64_t, size_t> unconfirmedAt_;
  std::unordered_set<uint64_t> confirmed_;
};

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i)
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

Bytes JournalHeader() {
  return Bytes(kJournalMagic, kJournalMagic + kJournalHeaderSize);
}

Bytes EncodeCounters(uint64_t nextMessageId, uint64_t nextEventId) {
  Writer writer(JournalKind::kCounters);
  writer.Put<uint64_t>(nextMessageId);
  writer.Put<uint64_t>(nextEventId);
  return writer.Frame();
}

Bytes EncodeAccepted(const AcceptedMessage& message) {
  Writer writer(JournalKind::kAccepted);
  writer.Put<uint64_t>(message.id);
  writer.Put<int32_t>(message.source);
  writer.Put<double>(message.acceptedAt);
  writer.Put<uint32_t>(static_cast<uint32_t>(message.bytes.size()));
  writer.PutBytes(message.bytes.data(), message.bytes.size());
  return writer.Frame();
}

Bytes EncodeDecoded(const DecodedMessage& decoded) {
  Writer writer(JournalKind::kDecoded);
  writer.Put<uint64_t>(decoded.messageId);
  writer.Put<uint32_t>(static_cast<uint32_t>(decoded.events.size()));
  for (const JournalEvent& event : decoded.events) {
    writer.Put<uint64_t>(event.id);
    PutPayload(writer, event.item);
  }
  writer.Put<uint32_t>(static_cast<uint32_t>(decoded.zoneWrites.size()));
  for (const ZoneWrite& write : decoded.zoneWrites) {
    writer.Put<uint64_t>(write.offset);
    writer.PutBytes(write.bytes.data(), write.bytes.size());
  }
  return writer.Frame();
}

Bytes EncodeConfirmed(const std::vector<uint64_t>& eventIds) {
  Writer writer(JournalKind::kConfirmed);
  writer.Put<uint32_t>(static_cast<uint32_t>(eventIds.size()));
  for (uint64_t id : eventIds)
    writer.Put<uint64_t>(id);
  return writer.Frame();
}

JournalContents ReadJournal(const uint8_t* data, size_t size) {
  JournalContents contents;
  if (size < kJournalHeaderSize || std::memcmp(data, kJournalMagic, kJournalHeaderSize) != 0) {
    // An empty file is a new journal: there is no tail problem and validBytes stays 0.
    if (size == 0)
      return contents;
    contents.tornTail = true;
    // The start of the header and nothing more: its write was cut short when
    // the file was made, before anything was recorded in it.
    if (size < kJournalHeaderSize && std::memcmp(data, kJournalMagic, size) == 0) {
      contents.tailProblem = "journal header cut short";
    } else {
      contents.foreign = true;
      contents.tailProblem = "no journal header";
    }
    return contents;
  }
  Replay replay(contents);
  size_t at = kJournalHeaderSize;
  contents.validBytes = at;
  while (at < size) {
    if (size - at < kRecordHeaderSize) {
      contents.tailProblem = "record header cut short";
      break;
    }
    uint32_t length = 0;
    uint32_t crc = 0;
    std::memcpy(&length, data + at, 4);
    std::memcpy(&crc, data + at + 4, 4);
    // A length of zero is refused because Apply reads the kind byte, and the upper bound keeps a
    // corrupt length from being trusted.
    if (length == 0 || length > kMostJournalRecordBytes) {
      contents.tailProblem = "record length out of range";
      break;
    }
    // Subtracting from size avoids the overflow that at + header + length could cause.
    if (size - at - kRecordHeaderSize < length) {
      contents.tailProblem = "record cut short";
      break;
    }
    const uint8_t* body = data + at + kRecordHeaderSize;
    if (Crc32(body, length) != crc) {
      contents.tailProblem = "record check failed";
      break;
    }
    if (!replay.Apply(body, length)) {
      contents.tailProblem = "record not understood";
      break;
    }
    at += kRecordHeaderSize + length;
    contents.validBytes = at;
  }
  // Whatever stopped the walk, anything after the last whole record counts as a torn tail.
  contents.tornTail = contents.validBytes < size;
  replay.Finish();
  return contents;
}

}  // namespace tessar
