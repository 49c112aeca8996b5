/*
 * Tests the journal's record encoders against its reader. Records made by EncodeCounters,
 * EncodeAccepted, EncodeDecoded and EncodeConfirmed are laid behind JournalHeader and read back
 * with ReadJournal, and the resulting JournalContents is compared through the Replayed summary.
 * Replay rules are checked case by case: a decoded message leaves the undecoded list, a confirmed
 * event leaves the unconfirmed list, duplicates count once, and next identifiers only rise. Damage
 * tests cut the file at every byte, flip body bytes, spoil the header and frame bodies no encoder
 * makes. Each expects the reader to stop after the last whole record and name the cause in
 * tailProblem.
 */
#include "conversion/journal_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tessar {
namespace {

// One whole zone record at index `record`. Its bytes count up from `fill` and wrap past 255, so
// records with different fills differ. Write(3, 1) lies at offset 3 * kZoneRecordSize.
ZoneWrite Write(uint64_t record, uint8_t fill) {
  ZoneWrite write;
  write.offset = record * kZoneRecordSize;
  for (size_t i = 0; i < write.bytes.size(); ++i)
    write.bytes[i] = static_cast<uint8_t>(fill + i);
  return write;
}

// Every field but the id is fixed, and the time grows with the id by id/86400. Two calls with the
// same id and bytes therefore compare equal, which the accepted-twice test relies on.
AcceptedMessage Message(uint64_t id, Bytes bytes = {0x00, 0x07, 0xB2, 0x04, 0xFA}) {
  return {id, 3, 45000.5 + static_cast<double>(id) / 86400, std::move(bytes)};
}

// Only the id varies; the kind and default payload are the same for every event.
JournalEvent Event(uint64_t id, Bytes payload = {0x17, 0x00, 0x10}) {
  return {id, {0x03000017, std::move(payload)}};
}

// A decoded record for `messageId`, with one default event per id and the given zone writes.
// Message 0 is used for events that belong to no accepted message.
Bytes Decoded(uint64_t messageId, std::vector<uint64_t> eventIds,
              std::vector<ZoneWrite> writes = {}) {
  DecodedMessage decoded{messageId, {}, std::move(writes)};
  for (const uint64_t id : eventIds)
    decoded.events.push_back(Event(id));
  return EncodeDecoded(decoded);
}

// The header followed by the records back to back, with nothing between them.
Bytes Journal(const std::vector<Bytes>& records) {
  Bytes journal = JournalHeader();
  for (const Bytes& record : records)
    journal.insert(journal.end(), record.begin(), record.end());
  return journal;
}

// A record framed around any body, for bodies no encoder makes.
Bytes Framed(const Bytes& body) {
  // The prefix is 8 bytes: the body length at 0 and the body's CRC at 4, each copied in the host's
  // byte order.
  const uint32_t length = static_cast<uint32_t>(body.size());
  const uint32_t crc = Crc32(body.data(), body.size());
  Bytes record(8);
  std::memcpy(record.data(), &length, 4);
  std::memcpy(record.data() + 4, &crc, 4);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// Appends the raw bytes of `value` with no padding, so bodies can be built field by field. The
// field's width is that of the argument's type.
template <typename T>
void Append(Bytes& bytes, T value) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// Reads only the first `size` bytes, which stands for a file cut at that point without copying it.
JournalContents Read(const Bytes& bytes, size_t size) {
  return ReadJournal(bytes.data(), size);
}
JournalContents Read(const Bytes& bytes) {
  return Read(bytes, bytes.size());
}

// What a replay yields, in a form that compares and prints.
struct Replayed {
  // Only ids are kept, in the reader's order, so cases can state expectations briefly and compare
  // them with ==.
  std::vector<uint64_t> undecoded;
  std::vector<uint64_t> unconfirmed;
  std::vector<uint64_t> zoneOffsets;
  // The defaults of 1 equal a read that replays nothing, so Replayed{} is the expected summary of
  // an empty or rejected file.
  uint64_t nextMessageId = 1;
  uint64_t nextEventId = 1;
  bool operator==(const Replayed&) const = default;
};

Replayed Summary(const JournalContents& contents) {
  Replayed replayed{{}, {}, {}, contents.nextMessageId, contents.nextEventId};
  for (const AcceptedMessage& message : contents.undecoded)
    replayed.undecoded.push_back(message.id);
  for (const JournalEvent& event : contents.unconfirmed)
    replayed.unconfirmed.push_back(event.id);
  for (const ZoneWrite& write : contents.zoneWrites)
    replayed.zoneOffsets.push_back(write.offset);
  return replayed;
}

// Lets gtest print the vectors and the summary in failure messages. The Replayed printer below
// finds this overload by ordinary lookup in this namespace.
std::ostream& operator<<(std::ostream& out, const std::vector<uint64_t>& ids) {
  for (const uint64_t id : ids)
    out << ' ' << id;
  return out;
}

std::ostream& operator<<(std::ostream& out, const Replayed& replayed) {
  return out << "undecoded [" << replayed.undecoded << " ] unconfirmed [" << replayed.unconfirmed
             << " ] zone offsets [" << replayed.zoneOffsets << " ] next message "
             << replayed.nextMessageId << " next event " << replayed.nextEventId;
}

// Every one of `size` bytes was accepted, with no torn tail, no foreign header and no problem
// text.
void ExpectWholeFile(const JournalContents& contents, size_t size) {
  EXPECT_EQ(contents.validBytes, size);
  EXPECT_FALSE(contents.tornTail);
  EXPECT_FALSE(contents.foreign);
  EXPECT_EQ(contents.tailProblem, "");
}

TEST(JournalRecords, Crc32KnownAnswers) {
  const std::string check = "123456789";
  // "123456789" is the standard check input of CRC-32, whose known result is 0xCBF43926. A zero
  // length gives 0, even with a null pointer.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

// The file's bytes: little-endian length and CRC of the body, then the body.
TEST(JournalRecords, CountersRecordBytes) {
  // A kind byte of 1, then the counters 2 and 0x101 as little-endian 64-bit values: 1 + 8 + 8 = 17
  // body bytes, matching the length prefix 17.
  const Bytes body = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0};
  const uint32_t crc = Crc32(body.data(), body.size());
  Bytes expected = {17, 0, 0, 0};
  Append<uint32_t>(expected, crc);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(EncodeCounters(2, 0x101), expected);
  EXPECT_EQ(JournalHeader(), Bytes({'T', 'S', 'R', 'J', 'R', 'N', 'L', '1'}));
}

TEST(JournalRecords, EveryKindReadsBackAsWritten) {
  // Negative and fractional fields and a 300-byte body test the encoding beyond small positive
  // values.
  const AcceptedMessage accepted{41, -2, -1.25, Bytes(300, 0xA5)};
  const AcceptedMessage empty{1, 0, 0, {}};
  // The second event has -1 and an empty payload. The write at index 1000 lies far from the start.
  const DecodedMessage decoded{
      0, {Event(7, Bytes(64, 0x5A)), {8, {-1, {}}}}, {Write(0, 0x10), Write(1000, 0xF0)}};
  struct Case {
    const char* name;
    Bytes record;
    std::vector<AcceptedMessage> undecoded;
    std::vector<JournalEvent> unconfirmed;
    std::vector<ZoneWrite> zoneWrites;
    uint64_t nextMessageId;
    uint64_t nextEventId;
  };
  // Next identifiers follow the records. Accepting message 41 gives 42, events 7 and 8 give 9, and
  // counters set both directly. Confirming ids, even the largest uint64_t, leaves both at 1.
  const Case cases[] = {
      {"counters", EncodeCounters(7, 40), {}, {}, {}, 7, 40},
      {"accepted", EncodeAccepted(accepted), {accepted}, {}, {}, 42, 1},
      {"accepted without bytes", EncodeAccepted(empty), {empty}, {}, {}, 2, 1},
      {"decoded", EncodeDecoded(decoded), {}, decoded.events, decoded.zoneWrites, 1, 9},
      {"decoded with nothing made", EncodeDecoded({5, {}, {}}), {}, {}, {}, 1, 1},
      {"confirmed",
       EncodeConfirmed({3, 1u << 31, std::numeric_limits<uint64_t>::max()}),
       {},
       {},
       {},
       1,
       1},
      {"confirmed none", EncodeConfirmed({}), {}, {}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes journal = Journal({c.record});
    const JournalContents contents = Read(journal);
    ExpectWholeFile(contents, journal.size());
    EXPECT_EQ(contents.undecoded, c.undecoded);
    EXPECT_EQ(contents.unconfirmed, c.unconfirmed);
    // ASSERT stops the case before the loop below can index past the shorter vector; the writes
    // are compared field by field.
    ASSERT_EQ(contents.zoneWrites.size(), c.zoneWrites.size());
    for (size_t i = 0; i < c.zoneWrites.size(); ++i) {
      EXPECT_EQ(contents.zoneWrites[i].offset, c.zoneWrites[i].offset);
      EXPECT_EQ(contents.zoneWrites[i].bytes, c.zoneWrites[i].bytes);
    }
    EXPECT_EQ(contents.nextMessageId, c.nextMessageId);
    EXPECT_EQ(contents.nextEventId, c.nextEventId);
  }
}

TEST(JournalRecords, ReplayKeepsWhatIsStillOpen) {
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    Replayed expected;
  };
  // Trace of the first case: messages 1, 2 and 3 are accepted, and decoding 2 makes events 1 and
  // 2. That leaves undecoded {1, 3}, unconfirmed {1, 2}, next message 4 and next event 3.
  // Confirming an unknown id such as 99 changes nothing, and lower counters (2, 2 after 10, 20)
  // never lower the next ids.
  const Case cases[] = {
      {"decoded messages are no longer undecoded",
       {EncodeAccepted(Message(1)), EncodeAccepted(Message(2)), EncodeAccepted(Message(3)),
        Decoded(2, {1, 2})},
       {{1, 3}, {1, 2}, {}, 4, 3}},
      {"confirmed events are no longer unconfirmed",
       {EncodeAccepted(Message(1)), Decoded(1, {1, 2, 3}), EncodeConfirmed({3, 1}), Decoded(0, {4}),
        EncodeConfirmed({99})},
       {{}, {2, 4}, {}, 2, 5}},
      {"imported events leave the undecoded alone",
       {EncodeAccepted(Message(1)), Decoded(0, {10, 11})},
       {{1}, {10, 11}, {}, 2, 12}},
      {"a message accepted twice counts once",
       {EncodeAccepted(Message(4)), EncodeAccepted(Message(5)), EncodeAccepted(Message(4))},
       {{4, 5}, {}, {}, 6, 1}},
      {"a message accepted again after its decoding stays decoded",
       {EncodeAccepted(Message(4)), Decoded(4, {}), EncodeAccepted(Message(4))},
       {{}, {}, {}, 5, 1}},
      {"an event made again after its confirmation stays confirmed",
       {Decoded(0, {6}), EncodeConfirmed({6}), Decoded(0, {6, 7})},
       {{}, {7}, {}, 1, 8}},
      {"an event made twice counts once",
       {Decoded(0, {6}), Decoded(0, {6, 7})},
       {{}, {6, 7}, {}, 1, 8}},
      {"zone writes in the order of their records",
       {Decoded(0, {}, {Write(3, 1), Write(0, 2)}), Decoded(0, {1}, {}),
        Decoded(0, {}, {Write(3, 3)})},
       {{}, {1}, {3 * kZoneRecordSize, 0, 3 * kZoneRecordSize}, 1, 2}},
      {"counters and identifiers only ever raise the next ones",
       {EncodeCounters(10, 20), EncodeAccepted(Message(3)), Decoded(0, {5}), EncodeCounters(2, 2),
        EncodeAccepted(Message(15)), Decoded(15, {30})},
       {{3}, {5, 30}, {}, 16, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes journal = Journal(c.records);
    const JournalContents contents = Read(journal);
    ExpectWholeFile(contents, journal.size());
    EXPECT_EQ(Summary(contents), c.expected);
  }
}

// Of two accepts with one id, the first one's bytes are kept; the second record is not taken as a
// replacement.
TEST(JournalRecords, ReplayKeepsTheFirstBytesOfAMessageAcceptedTwice) {
  const Bytes journal =
      Journal({EncodeAccepted(Message(4, {1})), EncodeAccepted(Message(4, {2, 2}))});
  const JournalContents contents = Read(journal);
  ASSERT_EQ(contents.undecoded.size(), 1u);
  EXPECT_EQ(contents.undecoded[0], Message(4, {1}));
}

// A journal of several records; where each record ends.
struct Sample {
  Bytes bytes;
  std::vector<size_t> ends;  // the header's end first
};

// One record of each kind, some with zone writes. A file cut at any entry of `ends` ends exactly
// after a whole record.
Sample SampleJournal() {
  const std::vector<Bytes> records = {
      EncodeCounters(1, 1),
      EncodeAccepted(Message(1)),
      EncodeAccepted(Message(2)),
      Decoded(1, {1, 2}, {Write(2, 9)}),
      EncodeConfirmed({1}),
      Decoded(0, {3}, {Write(0, 4), Write(5, 6)}),
      EncodeAccepted(Message(3, Bytes(40, 0x33))),
  };
  // `ends` starts with the header's end, so ends[0] marks a file holding only the header.
  Sample sample{JournalHeader(), {kJournalHeaderSize}};
  for (const Bytes& record : records) {
    sample.bytes.insert(sample.bytes.end(), record.begin(), record.end());
    sample.ends.push_back(sample.bytes.size());
  }
  return sample;
}

// A file cut anywhere (a write torn by a crash) replays exactly the records
// wholly before the cut.
TEST(JournalRecords, EveryCutReplaysTheWholeRecordsBeforeIt) {
  const Sample sample = SampleJournal();
  // atEnd[i] is the replay of the file cut at ends[i]; atEnd[0] is the header-only file.
  std::vector<Replayed> atEnd;
  for (const size_t end : sample.ends)
    atEnd.push_back(Summary(Read(sample.bytes, end)));
  // Messages 1, 2 and 3 were accepted and only 1 was decoded, leaving {2, 3}. Events 1, 2 and 3
  // were made and only 1 was confirmed, leaving {2, 3}. The zone offsets for records 2, 0 and 5
  // appear in record order, and the next message and event ids are both 4.
  EXPECT_EQ(atEnd.back(),
            (Replayed{{2, 3}, {2, 3}, {2 * kZoneRecordSize, 0, 5 * kZoneRecordSize}, 4, 4}));

  // Every cut from 0 up to the whole size, both ends included.
  for (size_t cut = 0; cut <= sample.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const JournalContents contents = Read(sample.bytes, cut);
    size_t whole = 0;  // records wholly before the cut, the header counted as one
    while (whole < sample.ends.size() && sample.ends[whole] <= cut)
      ++whole;
    // A cut inside the header gives 0 valid bytes. A cut at 0 has nothing torn and reads clean.
    const size_t valid = whole == 0 ? 0 : sample.ends[whole - 1];
    EXPECT_EQ(contents.validBytes, valid);
    // A cut inside the header is a torn tail, not a foreign file: the bytes present match the
    // header so far.
    EXPECT_EQ(contents.tornTail, cut != valid);
    EXPECT_EQ(contents.tailProblem.empty(), cut == valid);
    EXPECT_FALSE(contents.foreign);
    EXPECT_EQ(Summary(contents), whole == 0 ? Replayed{} : atEnd[whole - 1]);
  }
}

TEST(JournalRecords, AFlippedBodyByteStopsReplayAtItsRecord) {
  const Sample sample = SampleJournal();
  // Starts at 1 because sample.ends[0] is the header's end, not a record's.
  for (size_t record = 1; record < sample.ends.size(); ++record) {
    const size_t start = sample.ends[record - 1];
    const JournalContents before = Read(sample.bytes, start);
    // Skips the 8-byte length and CRC prefix so that only body bytes are flipped. CRC-32 detects
    // any single flipped bit, and the later records are lost along with the damaged one.
    for (size_t at = start + 8; at < sample.ends[record]; ++at) {
      SCOPED_TRACE("byte " + std::to_string(at));
      Bytes damaged = sample.bytes;
      damaged[at] ^= 0x40;
      const JournalContents contents = Read(damaged);
      EXPECT_EQ(contents.validBytes, start);
      EXPECT_TRUE(contents.tornTail);
      EXPECT_EQ(contents.tailProblem, "record check failed");
      EXPECT_EQ(Summary(contents), Summary(before));
    }
  }
}

TEST(JournalRecords, AFileWithoutTheHeaderIsForeign) {
  const Sample sample = SampleJournal();
  // Only the last header byte differs here; `shifted` lacks the first byte. Any mismatch with the
  // header, even in a file shorter than it, is foreign.
  Bytes otherVersion = sample.bytes;
  otherVersion[7] = '2';
  const Bytes shifted(sample.bytes.begin() + 1, sample.bytes.end());
  const std::string text = "[main]\nComPort=COM3\n";
  const Bytes notJournal(text.begin(), text.end());
  for (const Bytes& file : {otherVersion, shifted, notJournal, Bytes{'X'}, Bytes{'T', 'S', 'X'}}) {
    SCOPED_TRACE(std::string(file.begin(), file.end()));
    const JournalContents contents = Read(file);
    EXPECT_TRUE(contents.foreign);
    EXPECT_TRUE(contents.tornTail);
    EXPECT_EQ(contents.tailProblem, "no journal header");
    EXPECT_EQ(contents.validBytes, 0u);
    EXPECT_EQ(Summary(contents), Replayed{});
  }
}

// Bodies that pass their check but are not records: replay stops there,
// and counts larger than the body are refused before anything is reserved
// for them.
TEST(JournalRecords, RecordsNotUnderstoodStopReplay) {
  // A kind byte followed by each field's raw bytes. A plain 0 adds 4 bytes, 1.0 adds an 8-byte
  // double and '\0' adds 1 byte.
  const auto body = [](JournalKind kind, auto... fields) {
    Bytes bytes = {static_cast<uint8_t>(kind)};
    (Append(bytes, fields), ...);
    return bytes;
  };
  // A count far beyond any body here, which must be refused rather than reserved.
  constexpr uint32_t kHuge = 0xFFFFFFF0u;
  constexpr JournalKind kUnknown = static_cast<JournalKind>(9);
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"unknown kind", body(kUnknown, uint64_t{1}, uint64_t{1})},
      {"counters with a byte more", body(JournalKind::kCounters, uint64_t{1}, uint64_t{1}, '\0')},
      {"counters cut short", body(JournalKind::kCounters, uint64_t{1})},
      {"accepted message 0", body(JournalKind::kAccepted, uint64_t{0}, 0, 1.0, uint32_t{0})},
      {"accepted bytes beyond the body",
       body(JournalKind::kAccepted, uint64_t{1}, 0, 1.0, kHuge, uint64_t{0})},
      {"decoded events beyond the body",
       body(JournalKind::kDecoded, uint64_t{0}, kHuge, uint64_t{1}, 0, uint32_t{0})},
      {"decoded payload beyond the body",
       body(JournalKind::kDecoded, uint64_t{0}, uint32_t{1}, uint64_t{1}, 0, kHuge)},
      {"decoded zone writes beyond the body",
       body(JournalKind::kDecoded, uint64_t{0}, uint32_t{0}, kHuge, uint64_t{0})},
      {"decoded zone write between records",
       [&] {
         // Message 0, no events, one zone write at kZoneRecordSize + 1, followed by a full record
         // of bytes. Only the offset, which is no multiple of the record size, is wrong.
         Bytes bytes = body(JournalKind::kDecoded, uint64_t{0}, uint32_t{0}, uint32_t{1},
                            uint64_t{kZoneRecordSize + 1});
         bytes.resize(bytes.size() + kZoneRecordSize);
         return bytes;
       }()},
      {"confirmed ids beyond the body", body(JournalKind::kConfirmed, kHuge, uint64_t{1})},
  };
  // Every case follows one accepted message 1, so each expects undecoded {1} and next message 2.
  const Bytes before = Journal({EncodeAccepted(Message(1))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes journal = before;
    const Bytes record = Framed(c.body);
    journal.insert(journal.end(), record.begin(), record.end());
    const JournalContents contents = Read(journal);
    EXPECT_EQ(contents.validBytes, before.size());
    EXPECT_TRUE(contents.tornTail);
    EXPECT_EQ(contents.tailProblem, "record not understood");
    EXPECT_EQ(Summary(contents), (Replayed{{1}, {}, {}, 2, 1}));
  }
}

TEST(JournalRecords, ALengthOutOfRangeStopsReplay) {
  const Bytes before = Journal({EncodeCounters(3, 3)});
  // Zero, one past the limit and the largest value are tried. The 64 body bytes that follow show
  // that the length itself is refused, not a short file.
  for (const uint32_t length : {0u, kMostJournalRecordBytes + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Bytes journal = before;
    Append(journal, length);
    Append(journal, uint32_t{0});
    journal.resize(journal.size() + 64, 0x01);
    const JournalContents contents = Read(journal);
    EXPECT_EQ(contents.validBytes, before.size());
    EXPECT_TRUE(contents.tornTail);
    EXPECT_EQ(contents.tailProblem, "record length out of range");
    EXPECT_EQ(contents.nextMessageId, 3u);
  }
}

}  // namespace
}  // namespace tessar
