// The delivery journal's replay: the input is the journal file. Checked: the
// whole records end within the file, and a tail is reported exactly when
// bytes follow them; the file cut after its whole records (as the journal
// does with a torn tail) replays to the same contents with no tail; and a
// record appended there is read as the next whole record.
#include <algorithm>
#include <vector>

#include "conversion/journal_records.h"
#include "fuzz_support.h"

using tessar::fuzz::Check;
using namespace tessar;

namespace {

bool SameWrites(const std::vector<ZoneWrite>& a, const std::vector<ZoneWrite>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ZoneWrite& x, const ZoneWrite& y) {
                      return x.offset == y.offset && x.bytes == y.bytes;
                    });
}

bool SameReplay(const JournalContents& a, const JournalContents& b) {
  return a.undecoded == b.undecoded && a.unconfirmed == b.unconfirmed &&
         SameWrites(a.zoneWrites, b.zoneWrites) && a.nextMessageId == b.nextMessageId &&
         a.nextEventId == b.nextEventId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const JournalContents contents = ReadJournal(data, size);
  Check(contents.validBytes <= size, "whole records beyond the file");
  Check(contents.tornTail == (contents.validBytes < size), "a tail reported wrongly");
  Check(contents.tailProblem.empty() == !contents.tornTail, "a tail without its problem");
  Check(!contents.foreign || contents.validBytes == 0, "records read from a foreign file");
  Check(contents.foreign || contents.validBytes == 0 || contents.validBytes >= kJournalHeaderSize,
        "whole records without the header");
  for (const ZoneWrite& write : contents.zoneWrites)
    Check(write.offset % kZoneRecordSize == 0, "a zone write between records");

  // The file cut after its whole records.
  std::vector<uint8_t> kept(data, data + contents.validBytes);
  const JournalContents cut = ReadJournal(kept.data(), kept.size());
  Check(cut.validBytes == kept.size() && !cut.tornTail && !cut.foreign,
        "the whole records alone are not a whole journal");
  Check(SameReplay(cut, contents), "the whole records alone replay differently");

  // A record appended to a journal with its header is its next whole record.
  if (kept.size() >= kJournalHeaderSize) {
    const Bytes record = EncodeCounters(contents.nextMessageId + 1, contents.nextEventId);
    kept.insert(kept.end(), record.begin(), record.end());
    const JournalContents appended = ReadJournal(kept.data(), kept.size());
    Check(appended.validBytes == kept.size() && !appended.tornTail,
          "a record appended after the whole records is not read");
    Check(appended.undecoded == contents.undecoded && appended.unconfirmed == contents.unconfirmed,
          "an appended record changed what was open");
  }
  return 0;
}
