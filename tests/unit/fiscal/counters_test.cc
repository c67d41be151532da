/*
 * Tests the fiscal counter records from four sides: their fixed little-endian byte layouts, the
 * update routines that read and rewrite each stored record through the CounterRecords interface,
 * their TLV forms in both directions, and the text blocks printed from them. MemoryRecords stands
 * in for storage, keeping each record as encoded bytes and logging every access so tests can check
 * the order and stop an update at a chosen access. MarkingReceipt supplies a receipt whose effect
 * on each record is easy to spot. Printer output is run through a decoder and reduced to Printed
 * lines, with column padding collapsed to a tab, before it is compared.
 */
#include "fiscal/counters.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "encoding/cp866.h"
#include "printing/line_format.h"
#include "sim/escpos_decoder.h"
#include "tests/support/fake_env.h"

namespace {

// ---- helpers ------------------------------------------------------------------

// A Counters record with a distinct value in every field, reserved and taxes
// included; the kind bytes are deliberately not the positions.
Counters distinctCounters() {
  // Values are chosen so no two fields share one. Header fields get byte ramps, and block k uses
  // base 0x1000*(k+1) plus a field offset. So block 1 has count 0x2001, reserved {0x2005, 0x2006,
  // 0x2007} and taxes 0x2008 to 0x200C. Kinds are 9 - k, so a test can tell a stored kind byte
  // from the block's position.
  Counters r;
  r.cycles = 0x0102;
  r.deposits = 0x0304;
  r.withdrawals = 0x0506;
  r.depositSum = 0x0708090A0B0C0D0E;
  r.withdrawalSum = 0x1112131415161718;
  r.receipts = 0x191A1B1C;
  r.cash = 0x2122232425262728;
  for (size_t k = 0; k < kCounterKinds; ++k) {
    CounterBlock& b = r.blocks[k];
    const uint64_t base = 0x1000 * (k + 1);
    b.kind = static_cast<uint8_t>(9 - k);
    b.count = static_cast<uint32_t>(base + 1);
    b.total = base + 2;
    b.cash = base + 3;
    b.cashless = base + 4;
    b.reserved = {base + 5, base + 6, base + 7};
    for (size_t t = 0; t < CounterBlock::kTaxes; ++t) b.taxes[t] = base + 8 + t;
  }
  return r;
}

// Same scheme as distinctCounters for the gross record, whose header has no drawer cash and whose
// blocks have no tax array.
GrossTotals distinctGross() {
  GrossTotals r;
  r.cycles = 0x0102;
  r.deposits = 0x0304;
  r.withdrawals = 0x0506;
  r.depositSum = 0x0708090A0B0C0D0E;
  r.withdrawalSum = 0x1112131415161718;
  r.receipts = 0x191A1B1C;
  for (size_t k = 0; k < kCounterKinds; ++k) {
    GrossBlock& b = r.blocks[k];
    const uint64_t base = 0x1000 * (k + 1);
    b.kind = static_cast<uint8_t>(9 - k);
    b.count = static_cast<uint32_t>(base + 1);
    b.total = base + 2;
    b.cash = base + 3;
    b.cashless = base + 4;
    b.reserved = {base + 5, base + 6, base + 7};
  }
  return r;
}

// Sets each block's kind to its index, the form encode writes and a decode or TLV round trip
// returns; tests apply it to the expected value before comparing.
template <typename Record>
void setPositions(Record& r) {
  for (size_t k = 0; k < kCounterKinds; ++k) r.blocks[k].kind = static_cast<uint8_t>(k);
}

// The records of an archive head in memory, kept in their stored form so
// that every read sees exactly what a write left. Each access is logged; the
// access named by failAt fails without touching the record.
class MemoryRecords : public CounterRecords {
 public:
  // Each slot starts as the encoding of a default record, so a read before any write decodes
  // instead of failing on empty bytes.
  MemoryRecords() {
    cycle_ = Counters().encode();
    since_ = Counters().encode();
    gross_ = GrossTotals().encode();
    for (auto& s : sections_) s = SectionTotals().encode();
  }

  // These setters and getters bypass step, so seeding and inspecting records leaves log and failAt
  // alone; a getter fails the test through EXPECT_TRUE if the stored bytes do not decode.
  void setCounters(bool cycle, const Counters& r) { (cycle ? cycle_ : since_) = r.encode(); }
  Counters counters(bool cycle) const { return decoded<Counters>(cycle ? cycle_ : since_); }
  void setGross(const GrossTotals& r) { gross_ = r.encode(); }
  GrossTotals gross() const { return decoded<GrossTotals>(gross_); }
  void setSections(uint8_t kind, const SectionTotals& r) { sections_[kind] = r.encode(); }
  SectionTotals sections(uint8_t kind) const { return decoded<SectionTotals>(sections_[kind]); }

  // Every access in call order, such as "read cycle" or "write sections 2"; checkFailures compares
  // it with a prefix of the expected sequence.
  std::vector<std::string> log;
  // Logged name of the single access that fails; that access is still logged before it fails.
  std::string failAt;

  bool readCounters(bool cycle, Counters& out) override {
    // A failed step short-circuits the decode, so out keeps whatever the caller passed in.
    return step(cycle ? "read cycle" : "read since") && out.decode(cycle ? cycle_ : since_);
  }
  bool writeCounters(bool cycle, const Counters& r) override {
    // A failing write returns before encoding, so the stored bytes stay as they were.
    if (!step(cycle ? "write cycle" : "write since")) return false;
    (cycle ? cycle_ : since_) = r.encode();
    return true;
  }
  bool readGrossTotals(GrossTotals& out) override {
    return step("read gross") && out.decode(gross_);
  }
  bool writeGrossTotals(const GrossTotals& r) override {
    if (!step("write gross")) return false;
    gross_ = r.encode();
    return true;
  }
  bool readSectionTotals(uint8_t kind, SectionTotals& out) override {
    // at() throws std::out_of_range for a kind past the last slot, whereas setSections and
    // sections index without a check.
    return step("read sections " + std::to_string(kind)) && out.decode(sections_.at(kind));
  }
  bool writeSectionTotals(uint8_t kind, const SectionTotals& r) override {
    if (!step("write sections " + std::to_string(kind))) return false;
    sections_.at(kind) = r.encode();
    return true;
  }

 private:
  template <typename Record>
  static Record decoded(const Bytes& bytes) {
    Record r;
    EXPECT_TRUE(r.decode(bytes));
    return r;
  }
  // Logs before comparing, so the failing access is always the last entry in the log.
  bool step(const std::string& name) {
    log.push_back(name);
    return name != failAt;
  }

  // Stored as bytes rather than structs, so whatever encode rewrites, such as the kind bytes,
  // shows up in the next read.
  Bytes cycle_, since_, gross_;
  std::array<Bytes, kCounterKinds> sections_;
};

// A receipt that leaves a recognisable mark on each record it is given.
class MarkingReceipt : public ReceiptContribution {
 public:
  explicit MarkingReceipt(uint8_t kind) : kind_(kind) {}
  uint8_t receiptKind() const override { return kind_; }
  // Adds one receipt and 100 to the total of block kind_ % kCounterKinds, so MarkingReceipt(2)
  // marks block 2 and a kind past the last block wraps round.
  void addToCounters(Counters& r) const override {
    r.receipts += 1;
    r.blocks[kind_ % kCounterKinds].total += 100;
  }
  // The gross and section marks use other sizes, 10 and 1000, so a mark that lands in the wrong
  // record is visible.
  void addToGrossTotals(GrossTotals& r) const override { r.receipts += 10; }
  // amounts is indexed by section number minus one, so index 6 is section 7.
  void addToSectionTotals(SectionTotals& r) const override { r.amounts[6] += 1000; }

 private:
  uint8_t kind_;
};

// Printed bytes as the paper shows them, one entry per printed line: the
// text with its two columns joined by a tab (the layout pads a tab into a
// run of spaces), and whether the line is centred.
struct Printed {
  std::string text;
  bool centred;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of lines, and the operator<< below
  // prints a centred line with a marker when it fails.
  bool operator==(const Printed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Printed& p) {
  return os << (p.centred ? "[centre] " : "") << p.text;
}

// Turns each run of two or more spaces into one tab and keeps single spaces. So a label padded out
// to its value becomes "ВСЕГО ЧЕКОВ\t7" whatever the width. The pad after an empty right column
// becomes a trailing tab, as in "ОТДЕЛ 20\t", and a lone leading space stays, as in " 0\tНА 0.00".
std::string joinColumns(const std::string& laid) {
  std::string out;
  for (size_t i = 0; i < laid.size();) {
    size_t j = i;
    while (j < laid.size() && laid[j] == ' ') ++j;
    if (j - i >= 2) {
      out += '\t';
    } else if (j > i) {
      out += ' ';
    } else {
      // j still equals i here, so this copies one non-space byte and steps past it before i
      // catches up.
      out += laid[j++];
    }
    i = j;
  }
  return out;
}

std::vector<Printed> paper(const Bytes& printerBytes) {
  // Decodes at 80 columns, the width PrintedBlocks sets, and fails the test on any decoder
  // diagnostic, any cut, or any line not in the small font.
  sim::EscPosDecoder decoder(80);
  decoder.feed("\x1B\x74\x07" + printerBytes);  // the port selects code page 866 first
  EXPECT_TRUE(decoder.diagnostics().empty());
  std::vector<Printed> out;
  for (const sim::PaperLine& line : decoder.lines()) {
    EXPECT_FALSE(line.cut);
    EXPECT_TRUE(line.smallFont) << line.text;
    out.push_back({joinColumns(line.text), line.align == sim::Align::Centre});
  }
  return out;
}

Printed title(const char* text) {
  return {text, true};
}
Printed body(const char* text) {
  return {text, false};
}

// Wide paper, so that centring is the printer's own and visible to the
// decoder rather than padding.
class PrintedBlocks : public testing::Test {
 protected:
  // The paper width is a process-wide default, so it is saved here and restored in TearDown to
  // keep other tests unaffected.
  void SetUp() override {
    saved_ = LineFormat::defaultPaperWidth();
    LineFormat::setDefaultPaperWidth(80);
  }
  void TearDown() override { LineFormat::setDefaultPaperWidth(saved_); }

 private:
  // SetUp overwrites this before TearDown reads it.
  uint8_t saved_ = 60;
};

// ---- record layouts ---------------------------------------------------------

TEST(CounterRecordLayout, CountersFieldsAtTheirOffsets) {
  // The header is 34 bytes: three u16 counts, two u64 sums, a u32 receipt count and u64 drawer
  // cash. Each block is 93 bytes: a kind byte, a u32 count, u64 total, cash and cashless, three
  // reserved u64 and five u64 taxes (1 + 4 + 24 + 24 + 40).
  const Counters r = distinctCounters();
  const Bytes b = r.encode();
  ASSERT_EQ(b.size(), Counters::kSize);
  EXPECT_EQ(le::get<uint16_t>(b, 0), 0x0102);
  EXPECT_EQ(le::get<uint16_t>(b, 2), 0x0304);
  EXPECT_EQ(le::get<uint16_t>(b, 4), 0x0506);
  EXPECT_EQ(le::get<uint64_t>(b, 6), 0x0708090A0B0C0D0Eu);
  EXPECT_EQ(le::get<uint64_t>(b, 14), 0x1112131415161718u);
  EXPECT_EQ(le::get<uint32_t>(b, 22), 0x191A1B1Cu);
  EXPECT_EQ(le::get<uint64_t>(b, 26), 0x2122232425262728u);
  EXPECT_EQ(b.substr(6, 2), "\x0E\x0D");  // little-endian
  for (size_t k = 0; k < kCounterKinds; ++k) {
    // Block k starts at 34 + 93k, so block 1 starts at byte 127.
    const size_t at = 34 + 93 * k;
    const uint64_t base = 0x1000 * (k + 1);
    SCOPED_TRACE(k);
    // encode writes the block's index here, not distinctCounters' kind of 9 - k.
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(b[at])), k);  // the position, not the field
    EXPECT_EQ(le::get<uint32_t>(b, at + 1), base + 1);
    EXPECT_EQ(le::get<uint64_t>(b, at + 5), base + 2);
    EXPECT_EQ(le::get<uint64_t>(b, at + 13), base + 3);
    EXPECT_EQ(le::get<uint64_t>(b, at + 21), base + 4);
    EXPECT_EQ(le::get<uint64_t>(b, at + 29), base + 5);
    EXPECT_EQ(le::get<uint64_t>(b, at + 37), base + 6);
    EXPECT_EQ(le::get<uint64_t>(b, at + 45), base + 7);
    // Tax t, counted from one, sits at at + 53 + 8(t - 1) and holds base + 7 + t, the value
    // distinctCounters put in taxes[t - 1].
    for (size_t t = 1; t <= 5; ++t)
      EXPECT_EQ(le::get<uint64_t>(b, at + 53 + 8 * (t - 1)), base + 7 + t);
  }

  // decode returns the position kinds that encode wrote, so the expected value is the input with
  // its kinds reset to positions.
  Counters back;
  ASSERT_TRUE(back.decode(b));
  Counters expected = r;
  setPositions(expected);
  EXPECT_EQ(back, expected);
}

TEST(CounterRecordLayout, GrossTotalsFieldsAtTheirOffsets) {
  // The gross header is the first 26 bytes of the Counters header, without drawer cash, and each
  // block is 53 bytes, a Counters block without its taxes.
  const GrossTotals r = distinctGross();
  const Bytes b = r.encode();
  ASSERT_EQ(b.size(), GrossTotals::kSize);
  EXPECT_EQ(le::get<uint16_t>(b, 0), 0x0102);
  EXPECT_EQ(le::get<uint16_t>(b, 2), 0x0304);
  EXPECT_EQ(le::get<uint16_t>(b, 4), 0x0506);
  EXPECT_EQ(le::get<uint64_t>(b, 6), 0x0708090A0B0C0D0Eu);
  EXPECT_EQ(le::get<uint64_t>(b, 14), 0x1112131415161718u);
  EXPECT_EQ(le::get<uint32_t>(b, 22), 0x191A1B1Cu);
  for (size_t k = 0; k < kCounterKinds; ++k) {
    const size_t at = 26 + 53 * k;
    const uint64_t base = 0x1000 * (k + 1);
    SCOPED_TRACE(k);
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(b[at])), k);
    EXPECT_EQ(le::get<uint32_t>(b, at + 1), base + 1);
    EXPECT_EQ(le::get<uint64_t>(b, at + 5), base + 2);
    EXPECT_EQ(le::get<uint64_t>(b, at + 13), base + 3);
    EXPECT_EQ(le::get<uint64_t>(b, at + 21), base + 4);
    EXPECT_EQ(le::get<uint64_t>(b, at + 29), base + 5);
    EXPECT_EQ(le::get<uint64_t>(b, at + 37), base + 6);
    EXPECT_EQ(le::get<uint64_t>(b, at + 45), base + 7);
  }

  GrossTotals back;
  ASSERT_TRUE(back.decode(b));
  GrossTotals expected = r;
  setPositions(expected);
  EXPECT_EQ(back, expected);
}

TEST(CounterRecordLayout, SectionTotalsAmountBySectionNumber) {
  SectionTotals r;
  // Amount for section s is a u64 at byte 8(s - 1), so section 3 starts at byte 16. The top byte
  // 0x01 would be lost if the field were narrower.
  for (size_t s = 1; s <= SectionTotals::kSections; ++s) r.amounts[s - 1] = 0x0100000000000000u + s;
  const Bytes b = r.encode();
  ASSERT_EQ(b.size(), SectionTotals::kSize);
  for (size_t s = 1; s <= SectionTotals::kSections; ++s) {
    EXPECT_EQ(le::get<uint64_t>(b, 8 * (s - 1)), 0x0100000000000000u + s);
  }
  SectionTotals back;
  ASSERT_TRUE(back.decode(b));
  EXPECT_EQ(back, r);
}

TEST(CounterRecordLayout, DecodeKeepsWhatTheBytesHold) {
  // Kind bytes and reserved fields come back as stored; only encode
  // rewrites the kind bytes.
  Bytes b = distinctCounters().encode();
  // Byte 34 + 93 is block 1's kind byte. decode keeps the 7 placed here, and re-encoding writes
  // position 1 back over it.
  b[34 + 93] = 7;
  Counters r;
  ASSERT_TRUE(r.decode(b));
  EXPECT_EQ(r.blocks[1].kind, 7);
  // The reserved fields survive decode: block 1's base 0x2000 plus 7.
  EXPECT_EQ(r.blocks[1].reserved[2], 0x2007u);
  EXPECT_EQ(r.encode()[34 + 93], 1);

  Bytes g = distinctGross().encode();
  // Block 3's kind byte in the gross layout, at 26 + 159 = 185.
  g[26 + 53 * 3] = 0x55;
  GrossTotals gross;
  ASSERT_TRUE(gross.decode(g));
  EXPECT_EQ(gross.blocks[3].kind, 0x55);
}

TEST(CounterRecordLayout, DecodeRefusesAnyOtherLength) {
  // Each record type refuses a length one short or one long, and Counters also refuses no bytes at
  // all. A refused decode leaves the target exactly as it was, which the copies taken beforehand
  // check.
  const Counters counters = distinctCounters();
  Counters c = counters;
  const GrossTotals grossValue = distinctGross();
  GrossTotals g = grossValue;
  SectionTotals s;
  s.amounts[3] = 42;
  const SectionTotals sectionsValue = s;
  for (int delta : {-1, 1}) {
    EXPECT_FALSE(c.decode(Bytes(Counters::kSize + delta, '\0')));
    EXPECT_FALSE(g.decode(Bytes(GrossTotals::kSize + delta, '\0')));
    EXPECT_FALSE(s.decode(Bytes(SectionTotals::kSize + delta, '\0')));
  }
  EXPECT_FALSE(c.decode(""));
  EXPECT_EQ(c, counters);
  EXPECT_EQ(g, grossValue);
  EXPECT_EQ(s, sectionsValue);
}

// ---- updates ------------------------------------------------------------------

// Each update against a failure at each of its accesses in turn: it stops
// at the failing access, and its result is the one given for that access.
struct FailureCase {
  // Logged name of the access to fail, and the result the update must then return.
  const char* access;
  bool result;
};

template <typename Update>
void checkFailures(const std::vector<FailureCase>& cases, Update update) {
  // Each case gets a fresh MemoryRecords with failAt set to that case's access. The log must then
  // hold exactly the first i + 1 listed accesses, so the update reached that access in the listed
  // order and made no access after it. The case list is therefore also the update's full expected
  // access order.
  std::vector<std::string> all;
  for (const FailureCase& c : cases) all.push_back(c.access);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].access);
    MemoryRecords records;
    records.failAt = cases[i].access;
    EXPECT_EQ(update(records), cases[i].result);
    EXPECT_EQ(records.log, std::vector<std::string>(all.begin(), all.begin() + i + 1));
  }
}

TEST(ApplyReceipt, EveryRecordOnceInOrder) {
  // Each record is read and written back before the next one is touched: cycle, since, gross, then
  // the section record of the receipt's kind. Section record 0 stays at its default.
  MemoryRecords records;
  ASSERT_TRUE(applyReceipt(records, MarkingReceipt(2)));
  EXPECT_EQ(records.log, (std::vector<std::string>{"read cycle", "write cycle", "read since",
                                                   "write since", "read gross", "write gross",
                                                   "read sections 2", "write sections 2"}));
  for (bool cycle : {true, false}) {
    EXPECT_EQ(records.counters(cycle).receipts, 1u);
    EXPECT_EQ(records.counters(cycle).blocks[2].total, 100u);
  }
  EXPECT_EQ(records.gross().receipts, 10u);
  EXPECT_EQ(records.sections(2).amounts[6], 1000u);
  EXPECT_EQ(records.sections(0), SectionTotals());
}

TEST(ApplyReceipt, KindsWithoutBlocksLeaveTheSectionsAlone) {
  MemoryRecords records;
  // Kind 4 touches no section record, so only the six counter and gross accesses happen and the
  // gross mark is still applied.
  EXPECT_TRUE(applyReceipt(records, MarkingReceipt(4)));
  EXPECT_EQ(records.log.size(), 6u);
  EXPECT_EQ(records.log.back(), "write gross");
  EXPECT_EQ(records.gross().receipts, 10u);
}

TEST(ApplyReceipt, AnyFailureStopsIt) {
  checkFailures({{"read cycle", false},
                 {"write cycle", false},
                 {"read since", false},
                 {"write since", false},
                 {"read gross", false},
                 {"write gross", false},
                 {"read sections 3", false},
                 {"write sections 3", false}},
                [](MemoryRecords& r) { return applyReceipt(r, MarkingReceipt(3)); });
}

TEST(ApplyCash, DepositAddsToEveryRecord) {
  // A deposit adds one to deposits and adds the amount to depositSum and to the drawer. Both
  // counter records go from cash 1000 to 1000 + 25050 = 26050, and the gross record gets the count
  // and the sum.
  MemoryRecords records;
  Counters start;
  start.cash = 1000;
  records.setCounters(true, start);
  records.setCounters(false, start);
  ASSERT_TRUE(applyCash(records, true, 25050));
  for (bool cycle : {true, false}) {
    const Counters r = records.counters(cycle);
    EXPECT_EQ(r.deposits, 1);
    EXPECT_EQ(r.depositSum, 25050u);
    EXPECT_EQ(r.cash, 26050u);
    EXPECT_EQ(r.withdrawals, 0);
  }
  EXPECT_EQ(records.gross().deposits, 1);
  EXPECT_EQ(records.gross().depositSum, 25050u);
}

struct WithdrawalCase {
  const char* name;
  uint64_t cycleDrawer;
  uint64_t sinceDrawer;
  uint64_t amount;
  uint64_t cycleTaken;
  // cycleTaken is the amount capped by the cycle drawer. sinceTaken is cycleTaken capped again by
  // the since drawer.
  uint64_t sinceTaken;  // also what the gross totals count
};

class Withdrawal : public testing::TestWithParam<WithdrawalCase> {};

TEST_P(Withdrawal, NeverTakesMoreThanTheDrawerHolds) {
  // The prior sums 700, 9000 and 50000 and the gross count 4 keep each record's starting point
  // visible. The withdrawal count rises by one, to 1 and to 5, even when nothing is taken.
  const WithdrawalCase& c = GetParam();
  MemoryRecords records;
  Counters cycle;
  cycle.cash = c.cycleDrawer;
  cycle.withdrawalSum = 700;
  records.setCounters(true, cycle);
  Counters since;
  since.cash = c.sinceDrawer;
  since.withdrawalSum = 9000;
  records.setCounters(false, since);
  GrossTotals gross;
  gross.withdrawalSum = 50000;
  gross.withdrawals = 4;
  records.setGross(gross);

  ASSERT_TRUE(applyCash(records, false, c.amount));
  EXPECT_EQ(records.counters(true).withdrawals, 1);
  EXPECT_EQ(records.counters(true).withdrawalSum, 700 + c.cycleTaken);
  EXPECT_EQ(records.counters(true).cash, c.cycleDrawer - c.cycleTaken);
  EXPECT_EQ(records.counters(false).withdrawals, 1);
  EXPECT_EQ(records.counters(false).withdrawalSum, 9000 + c.sinceTaken);
  EXPECT_EQ(records.counters(false).cash, c.sinceDrawer - c.sinceTaken);
  EXPECT_EQ(records.gross().withdrawals, 5);
  EXPECT_EQ(records.gross().withdrawalSum, 50000 + c.sinceTaken);
}

// In SmallerDrawerSinceRegistrationClampsAgain the cycle drawer yields 30000 of the 50000, and the
// since drawer of 10000 cuts that to 10000, ending at 0. In
// LargerDrawerSinceRegistrationUsesTheCycleClamp the since drawer of 80000 still loses only the
// cycle's 30000, ending at 50000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Withdrawal,
    testing::Values(WithdrawalCase{"WithinTheDrawer", 30000, 30000, 12345, 12345, 12345},
                    WithdrawalCase{"MoreThanTheDrawerTakesTheDrawer", 30000, 30000, 50000, 30000,
                                   30000},
                    WithdrawalCase{"EmptyDrawerTakesNothing", 0, 0, 100, 0, 0},
                    // Records out of step: the cycle's clamp goes on, and no drawer wraps.
                    WithdrawalCase{"SmallerDrawerSinceRegistrationClampsAgain", 30000, 10000, 50000,
                                   30000, 10000},
                    WithdrawalCase{"LargerDrawerSinceRegistrationUsesTheCycleClamp", 30000, 80000,
                                   50000, 30000, 30000}),
    [](const testing::TestParamInfo<WithdrawalCase>& info) {
      return std::string(info.param.name);
    });

TEST(ApplyCash, FailureStops) {
  // A withdrawal touches no section record, so these six accesses are its whole sequence.
  checkFailures({{"read cycle", false},
                 {"write cycle", false},
                 {"read since", false},
                 {"write since", false},
                 {"read gross", false},
                 {"write gross", false}},
                [](MemoryRecords& r) { return applyCash(r, false, 1); });
}

TEST(StartCycle, KeepsOnlyTheDrawerOfTheCycleCounters) {
  // Expects startCycle to zero the cycle record except its drawer cash and to store the given
  // cycle number, 43. It adds one to the since cycles, 6 to 7, leaving the rest. It overwrites the
  // gross cycles with 43 rather than adding to 0x0102. Every section record returns to default.
  MemoryRecords records;
  Counters cycle = distinctCounters();
  cycle.cash = 123456;
  records.setCounters(true, cycle);
  Counters since = distinctCounters();
  since.cycles = 6;
  records.setCounters(false, since);
  records.setGross(distinctGross());
  for (uint8_t k = 0; k < kCounterKinds; ++k) {
    SectionTotals s;
    s.amounts.fill(k + 1);
    records.setSections(k, s);
  }

  ASSERT_TRUE(startCycle(records, 43));

  Counters expected;
  expected.cycles = 43;
  expected.cash = 123456;
  setPositions(expected);
  EXPECT_EQ(records.counters(true), expected);

  Counters sinceExpected = since;
  sinceExpected.cycles = 7;
  setPositions(sinceExpected);
  EXPECT_EQ(records.counters(false), sinceExpected);

  GrossTotals grossExpected = distinctGross();
  grossExpected.cycles = 43;
  setPositions(grossExpected);
  EXPECT_EQ(records.gross(), grossExpected);

  for (uint8_t k = 0; k < kCounterKinds; ++k) EXPECT_EQ(records.sections(k), SectionTotals());
}

TEST(StartCycle, FailureStops) {
  // Section records are written without being read first, so no "read sections" access appears in
  // the sequence.
  checkFailures({{"read cycle", false},
                 {"write cycle", false},
                 {"read since", false},
                 {"write since", false},
                 {"read gross", false},
                 {"write gross", false},
                 {"write sections 0", false},
                 {"write sections 1", false},
                 {"write sections 2", false},
                 {"write sections 3", false}},
                [](MemoryRecords& r) { return startCycle(r, 2); });
}

TEST(ResetSinceRegistration, KeepsTheDrawerAndNothingElse) {
  // Only the since record is read and written. It returns to default apart from its cash, while
  // the cycle record keeps every field.
  MemoryRecords records;
  const Counters cycle = distinctCounters();
  records.setCounters(true, cycle);
  Counters since = distinctCounters();
  since.cash = 98765;
  records.setCounters(false, since);

  ASSERT_TRUE(resetSinceRegistration(records));
  Counters expected;
  expected.cash = 98765;
  setPositions(expected);
  EXPECT_EQ(records.counters(false), expected);
  Counters cycleExpected = cycle;
  setPositions(cycleExpected);
  EXPECT_EQ(records.counters(true), cycleExpected);
  EXPECT_EQ(records.log, (std::vector<std::string>{"read since", "write since"}));
}

TEST(ResetSinceRegistration, FailureStops) {
  checkFailures({{"read since", false}, {"write since", false}},
                [](MemoryRecords& r) { return resetSinceRegistration(r); });
}

// ---- TLV forms ----------------------------------------------------------------

std::vector<uint16_t> tagsOf(const TlvList& list) {
  // Tags of a list's elements in order, so the order can be checked apart from the values.
  std::vector<uint16_t> tags;
  for (const Tlv& e : list) tags.push_back(e.tag());
  return tags;
}

TEST(CountersTlv, HeaderElementsInOrderWithTheirForms) {
  // The cycle form uses tag 11194 and the since form 11158, over identical values: seven header
  // elements, then four block containers. Counts take a fixed u16 and the receipt count a u32.
  // Sums take the fewest little-endian bytes that hold them, one zero byte for zero, so 0x012345
  // becomes 45 23 01 and 0x0100000000 takes five bytes.
  Counters r;
  r.cycles = 12;
  r.deposits = 3;
  r.withdrawals = 0;
  r.depositSum = 0x012345;
  r.withdrawalSum = 0;
  r.receipts = 7;
  r.cash = 0x0100000000;

  const Tlv cycle = countersToTlv(r, true);
  EXPECT_EQ(cycle.tag(), 11194);
  const Tlv since = countersToTlv(r, false);
  EXPECT_EQ(since.tag(), 11158);
  EXPECT_EQ(since.value(), cycle.value());

  bool found = false;
  const TlvList items = cycle.toList(&found);
  ASSERT_TRUE(found);
  EXPECT_EQ(tagsOf(items), (std::vector<uint16_t>{11038, 12001, 12003, 12002, 12004, 11118, 11136,
                                                  11129, 11131, 11130, 11132}));
  EXPECT_EQ(items[0].value(), Bytes("\x0C\x00", 2));  // u16
  EXPECT_EQ(items[1].value(), Bytes("\x03\x00", 2));
  EXPECT_EQ(items[2].value(), Bytes("\x00\x00", 2));
  EXPECT_EQ(items[3].value(), Bytes("\x45\x23\x01", 3));  // shortest unsigned
  EXPECT_EQ(items[4].value(), Bytes("\x00", 1));
  EXPECT_EQ(items[5].value(), Bytes("\x07\x00\x00\x00", 4));  // u32
  EXPECT_EQ(items[6].value(), Bytes("\x00\x00\x00\x00\x01", 5));
}

struct BlockCase {
  const char* name;
  CounterBlock block;
  TlvList expected;  // the elements of the block's container
};

class CounterBlockTlv : public testing::TestWithParam<BlockCase> {};

TEST_P(CounterBlockTlv, ElementsByCountAndValue) {
  const BlockCase& c = GetParam();
  Counters r;
  r.blocks[2] = c.block;  // container 11130
  // Containers are chosen by position: items[9] holds position 2 and items[7] holds position 0.
  // Position 0 is left at default, so it holds only a zero count.
  const TlvList items = countersToTlv(r, true).toList();
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[9], Tlv(11130, c.expected));
  EXPECT_EQ(items[7], Tlv(11129, TlvList{Tlv(11118, uint32_t{0})}));
}

CounterBlock block(uint32_t count, uint64_t total, uint64_t cash, uint64_t cashless,
                   std::array<uint64_t, 5> taxes = {}) {
  CounterBlock b;
  b.kind = 0xEE;  // the container tag follows the position, never this byte
  b.count = count;
  b.total = total;
  b.cash = cash;
  b.cashless = cashless;
  b.reserved = {1, 2, 3};
  b.taxes = taxes;
  return b;
}

// A zero count writes only the count, whatever else the block holds. Otherwise the count and the
// 11201 total are always written, cash 11136 and cashless 11138 only when nonzero, and each tax
// only when nonzero, under a tag that follows its index: index 1 as 13111, index 4 as 13114.
INSTANTIATE_TEST_SUITE_P(
    Cases, CounterBlockTlv,
    testing::Values(BlockCase{"CountZeroHoldsOnlyTheCount",
                              block(0, 500, 200, 300, {1, 2, 3, 4, 5}),
                              TlvList{Tlv(11118, uint32_t{0})}},
                    BlockCase{"CashlessOnly", block(3, 10000, 0, 10000),
                              TlvList{Tlv(11118, uint32_t{3}), Tlv(11201, uint64_t{10000}),
                                      Tlv(11138, uint64_t{10000})}},
                    BlockCase{"ZeroTotalStillWritten", block(1, 0, 0, 0),
                              TlvList{Tlv(11118, uint32_t{1}), Tlv(11201, uint64_t{0})}},
                    BlockCase{"NonZeroTaxesByNumber",
                              block(2, 9000, 4000, 5000, {0, 150, 0, 0, 70}),
                              TlvList{Tlv(11118, uint32_t{2}), Tlv(11201, uint64_t{9000}),
                                      Tlv(11136, uint64_t{4000}), Tlv(11138, uint64_t{5000}),
                                      Tlv(13111, uint64_t{150}), Tlv(13114, uint64_t{70})}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(CountersTlv, RoundTripsEveryField) {
  // Reserved fields are not carried and kinds come back as positions, so the input is put in that
  // form first. Both the cycle and since tags must read back to the same record.
  Counters r = distinctCounters();
  setPositions(r);
  for (CounterBlock& b : r.blocks) b.reserved = {};  // not carried
  for (bool cycle : {true, false}) {
    Counters back;
    EXPECT_TRUE(tlvToCounters(countersToTlv(r, cycle), back));
    EXPECT_EQ(back, r);
  }
}

TEST(GrossTotalsTlv, NoCashAndNoTaxElements) {
  // The gross form has no cash element in its header and no tax elements in its blocks, and the
  // reserved 7s do not appear. Position 1's container is 11131, and the three empty blocks hold
  // only a zero count.
  GrossTotals r;
  r.cycles = 4;
  r.receipts = 9;
  r.blocks[1].count = 2;
  r.blocks[1].total = 3000;
  r.blocks[1].cash = 3000;
  r.blocks[1].reserved = {7, 7, 7};
  const Tlv t = grossTotalsToTlv(r);
  EXPECT_EQ(t.tag(), 11157);
  const Tlv empty(11118, uint32_t{0});
  const TlvList expected{Tlv(11038, uint16_t{4}),
                         Tlv(12001, uint16_t{0}),
                         Tlv(12003, uint16_t{0}),
                         Tlv(12002, uint64_t{0}),
                         Tlv(12004, uint64_t{0}),
                         Tlv(11118, uint32_t{9}),
                         Tlv(11129, TlvList{empty}),
                         Tlv(11131, TlvList{Tlv(11118, uint32_t{2}), Tlv(11201, uint64_t{3000}),
                                            Tlv(11136, uint64_t{3000})}),
                         Tlv(11130, TlvList{empty}),
                         Tlv(11132, TlvList{empty})};
  EXPECT_EQ(t, Tlv(11157, expected));
}

TEST(GrossTotalsTlv, RoundTripsEveryField) {
  GrossTotals r = distinctGross();
  setPositions(r);
  for (GrossBlock& b : r.blocks) b.reserved = {};
  GrossTotals back;
  EXPECT_TRUE(tlvToGrossTotals(grossTotalsToTlv(r), back));
  EXPECT_EQ(back, r);
}

TEST(CountersTlv, ReadingTakesTheWidthsItIsGiven) {
  // Counts are read only in their own width; amounts in any width.
  const TlvList items{Tlv(11038, uint32_t{5}),
                      Tlv(12001, uint16_t{2}),
                      Tlv(12002, uint64_t{0x0102030405060708}),
                      Tlv(11118, uint16_t{9}),
                      Tlv(11136, Bytes("\x01\x02", 2)),
                      Tlv(11131, TlvList{Tlv(11118, uint32_t{4}), Tlv(11201, uint8_t{200})})};
  Counters r;
  EXPECT_TRUE(tlvToCounters(Tlv(11194, items), r));
  EXPECT_EQ(r.cycles, 0);
  EXPECT_EQ(r.deposits, 2);
  EXPECT_EQ(r.depositSum, 0x0102030405060708u);
  EXPECT_EQ(r.receipts, 0u);
  EXPECT_EQ(r.cash, 0x0201u);
  EXPECT_EQ(r.blocks[1].kind, 1);
  EXPECT_EQ(r.blocks[1].count, 4u);
  EXPECT_EQ(r.blocks[1].total, 200u);
  EXPECT_EQ(r.blocks[0].kind, 0);  // absent blocks stay as the caller zeroed them
  EXPECT_EQ(r.blocks[3], CounterBlock{.kind = 3});
}

struct UnknownTagCase {
  const char* name;
  bool gross;
  Tlv container;
  const char* line;
};

class UnknownTag : public testing::TestWithParam<UnknownTagCase> {};

TEST_P(UnknownTag, OneDiagnosticLineAndTheRestIsRead) {
  const UnknownTagCase& c = GetParam();
  // Stdout is captured, so the test can require exactly one diagnostic line for the unknown
  // element and that reading goes on past it. The receipt count after it must still arrive as 6,
  // and the reader still returns true.
  testing::internal::CaptureStdout();
  uint32_t receipts = 0;
  if (c.gross) {
    GrossTotals r;
    EXPECT_TRUE(tlvToGrossTotals(c.container, r));
    receipts = r.receipts;
  } else {
    Counters r;
    EXPECT_TRUE(tlvToCounters(c.container, r));
    receipts = r.receipts;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
  EXPECT_EQ(receipts, 6u);  // the element after the unknown one
}

// The unknown element sits before a receipt count that must still be read.
Tlv withUnknown(uint16_t container, Tlv unknown, bool inBlock) {
  // With inBlock, the unknown element goes inside the position-3 container 11132, placed ahead of
  // the header's receipt count; otherwise it goes straight into the header ahead of that count.
  const Tlv count(11118, uint32_t{6});
  if (inBlock) return Tlv(container, TlvList{Tlv(11132, TlvList{unknown}), count});
  return Tlv(container, TlvList{unknown, count});
}

// A tag valid in one place is unknown in another: cash 11136 in the gross header, the tax tag
// 13110 in a gross block, and 13115, one past the fifth counters tax.
INSTANTIATE_TEST_SUITE_P(
    Places, UnknownTag,
    testing::Values(
        UnknownTagCase{"CountersHeader", false, withUnknown(11194, Tlv(11059, uint8_t{1}), false),
                       "tlvToCounters 81 UNKNOWN TAG 11059"},
        UnknownTagCase{"CounterBlock", false, withUnknown(11158, Tlv(11059, uint8_t{1}), true),
                       "tlvToCounters 291 UNKNOWN TAG 11059"},
        UnknownTagCase{"CounterBlockTaxBeyondFive", false,
                       withUnknown(11158, Tlv(13115, uint8_t{1}), true),
                       "tlvToCounters 291 UNKNOWN TAG 13115"},
        UnknownTagCase{"GrossHeaderCash", true, withUnknown(11157, Tlv(11136, uint8_t{1}), false),
                       "tlvToCounters 105 UNKNOWN TAG 11136"},
        UnknownTagCase{"GrossBlockTax", true, withUnknown(11157, Tlv(13110, uint8_t{1}), true),
                       "tlvToCounters 351 UNKNOWN TAG 13110"}),
    [](const testing::TestParamInfo<UnknownTagCase>& info) {
      return std::string(info.param.name);
    });

// ---- printed blocks -------------------------------------------------------------

Counters printableCounters() {
  // Amounts are in hundredths: 15000 prints 150.00, 2050 prints 20.50 and cash 123456 prints
  // 1234.56. Block 0 splits its six receipts between cash and cashless; block 3 holds one receipt
  // of 5, all in cash.
  Counters r;
  r.cycles = 5;
  r.deposits = 2;
  r.depositSum = 15000;
  r.withdrawals = 1;
  r.withdrawalSum = 2050;
  r.receipts = 7;
  r.cash = 123456;
  setPositions(r);
  r.blocks[0].count = 6;
  r.blocks[0].total = 10000;
  r.blocks[0].cash = 4000;
  r.blocks[0].cashless = 6000;
  r.blocks[3].count = 1;
  r.blocks[3].total = 5;
  r.blocks[3].cash = 5;
  return r;
}

TEST_F(PrintedBlocks, CycleCountersWithoutTheCycleLine) {
  // A block with a zero count prints only its count line. A block with receipts also prints cash
  // and cashless lines, even one that shows 0.00. The cycle form has no СМЕН line.
  EXPECT_EQ(paper(printCounters(printableCounters(), true, nullptr)),
            (std::vector<Printed>{
                title("ИТОГИ СМЕНЫ"), body("ВНЕСЕНИЙ 2\tНА 150.00"), body("ВЫПЛАТ 1\tНА 20.50"),
                body("ВСЕГО ЧЕКОВ\t7"), body("НАЛ. В КАССЕ\t1234.56"), body("ПРОДАЖ 6\tНА 100.00"),
                body("НАЛИЧНЫМИ\t40.00"), body("БЕЗНАЛИЧНЫМИ\t60.00"), body("ПОКУПОК 0\tНА 0.00"),
                body("ВОЗВРАТОВ ПРОДАЖ 0\tНА 0.00"), body("ВОЗВРАТОВ ПОКУПОК 1\tНА 0.05"),
                body("НАЛИЧНЫМИ\t0.05"), body("БЕЗНАЛИЧНЫМИ\t0.00")}));
}

TEST_F(PrintedBlocks, CountersSinceRegistrationStartWithTheCycles) {
  // The since form adds one СМЕН line after the title, giving 14 lines against the cycle form's
  // 13.
  const std::vector<Printed> lines = paper(printCounters(printableCounters(), false, nullptr));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], title("ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ"));
  EXPECT_EQ(lines[1], body("СМЕН\t5"));
  EXPECT_EQ(lines[2], body("ВНЕСЕНИЙ 2\tНА 150.00"));
  EXPECT_EQ(lines.size(), 14u);
}

TEST_F(PrintedBlocks, TaxLinesOnlyForPositiveSums) {
  Counters r;
  setPositions(r);
  r.blocks[1].count = 2;
  r.blocks[1].total = 12000;
  // Rows 6 to 12 hold block 1 and the next block's count line, after the title, four header lines
  // and block 0's single line. Block 1 prints tax lines for indexes 0, 3 and 4. Index 1 is zero,
  // and index 2 holds the wrapped -100, which prints no line, as only positive sums print.
  r.blocks[1].taxes = {2000, 0, static_cast<uint64_t>(-100), 33, 1};
  // A block without receipts prints no tax line whatever it holds.
  r.blocks[2].taxes = {500, 500, 500, 500, 500};

  RegData reg;
  TaxEntry vat;
  vat.setKind(TaxEntry::kKindIncluded);
  vat.setRate(2000);
  vat.setName(toCp866("НДС 20%"));
  reg.setTax(0, vat);
  TaxEntry unnamed;  // not valid: falls back to the number
  unnamed.setKind(TaxEntry::kKindAdded);
  unnamed.setRate(1000);
  reg.setTax(3, unnamed);

  const std::vector<Printed> expectedBlock1{body("ПОКУПОК 2\tНА 120.00"),
                                            body("НАЛИЧНЫМИ\t0.00"),
                                            body("БЕЗНАЛИЧНЫМИ\t0.00"),
                                            body("НДС 20%\t20.00"),
                                            body("НАЛОГ 4\t0.33"),
                                            body("НАЛОГ 5\t0.01"),
                                            body("ВОЗВРАТОВ ПРОДАЖ 0\tНА 0.00")};
  std::vector<Printed> lines = paper(printCounters(r, true, &reg));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(std::vector<Printed>(lines.begin() + 6, lines.begin() + 13), expectedBlock1);

  // Without registration data every tax is named by its number.
  lines = paper(printCounters(r, true, nullptr));
  ASSERT_EQ(lines.size(), 14u);
  // Without registration data, index 9 is block 1's first tax line, named by its number counted
  // from one.
  EXPECT_EQ(lines[9], body("НАЛОГ 1\t20.00"));
}

TEST_F(PrintedBlocks, BlockLabelFollowsTheKindByte) {
  // Kind 3 prints the label of position 3, while kind 9 has no label and leaves just " 0". The
  // nine lines are the title, four header lines and one line for each empty block.
  Counters r;
  setPositions(r);
  r.blocks[0].kind = 3;
  r.blocks[1].kind = 9;
  const std::vector<Printed> lines = paper(printCounters(r, true, nullptr));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[5], body("ВОЗВРАТОВ ПОКУПОК 0\tНА 0.00"));
  EXPECT_EQ(lines[6], body(" 0\tНА 0.00"));
}

TEST_F(PrintedBlocks, GrossTotalsWithCyclesAndWithoutDrawerOrTaxes) {
  // The gross form prints the СМЕН line but no drawer cash line and no tax lines; 99999 shows as
  // 999.99 for both the total and the cashless line.
  GrossTotals r;
  r.cycles = 12;
  r.deposits = 1;
  r.depositSum = 100;
  r.receipts = 3;
  setPositions(r);
  r.blocks[2].count = 3;
  r.blocks[2].total = 99999;
  r.blocks[2].cashless = 99999;
  EXPECT_EQ(
      paper(printGrossTotals(r)),
      (std::vector<Printed>{title("ГРОСС ИТОГИ"), body("СМЕН\t12"), body("ВНЕСЕНИЙ 1\tНА 1.00"),
                            body("ВЫПЛАТ 0\tНА 0.00"), body("ВСЕГО ЧЕКОВ\t3"),
                            body("ПРОДАЖ 0\tНА 0.00"), body("ПОКУПОК 0\tНА 0.00"),
                            body("ВОЗВРАТОВ ПРОДАЖ 3\tНА 999.99"), body("НАЛИЧНЫМИ\t0.00"),
                            body("БЕЗНАЛИЧНЫМИ\t999.99"), body("ВОЗВРАТОВ ПОКУПОК 0\tНА 0.00")}));
}

TEST_F(PrintedBlocks, PrintedBlocksEndWithoutACut) {
  // Both blocks end with a newline and never contain the escape pair searched for.
  const Bytes counters = printCounters(Counters(), true, nullptr);
  const Bytes gross = printGrossTotals(GrossTotals());
  for (const Bytes& b : {counters, gross}) {
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.back(), '\n');
    EXPECT_EQ(b.find("\x1B\x69"), Bytes::npos);
  }
}

class SectionBoard : public PrintedBlocks {
 protected:
  // The fake board gets /nv before loadSections runs. Section 7 is saved with a name, so the
  // printout shows one named and one unnamed section. TearDown releases the sections before the
  // base class restores the width.
  void SetUp() override {
    PrintedBlocks::SetUp();
    board.makeDirectory("/nv");
    loadSections();
    ASSERT_TRUE(saveSection(Section{7, toCp866("Бакалея")}));
  }
  void TearDown() override {
    releaseSections();
    PrintedBlocks::TearDown();
  }

  testing_support::FakeEnv board;
};

TEST_F(SectionBoard, OnlySectionsWithSumsWithTheirNames) {
  // s is indexed by kind, and each record by section number minus one. A section prints when any
  // kind holds a sum for it, as five lines: number and name, then one sum per kind in kind order.
  // So s[2] gives section 7 its 2.00 under the third kind, and section 20 shows only its 0.01
  // under the fourth.
  std::array<SectionTotals, kCounterKinds> s{};
  s[0].amounts[6] = 1000;  // section 7
  s[2].amounts[6] = 200;
  s[3].amounts[19] = 1;  // section 20: one sum is enough
  EXPECT_EQ(paper(printSectionTotals(&s, 4)),
            (std::vector<Printed>{
                title("ИТОГИ ПО ОТДЕЛАМ"), body("ОТДЕЛ 7\tБакалея"), body("ПРОДАЖ НА\t10.00"),
                body("ПОКУПОК НА\t0.00"), body("ВОЗВРАТОВ ПРОДАЖ НА\t2.00"),
                body("ВОЗВРАТОВ ПОКУПОК НА\t0.00"),
                body("ОТДЕЛ 20\t"),  // no name: an empty right column
                body("ПРОДАЖ НА\t0.00"), body("ПОКУПОК НА\t0.00"),
                body("ВОЗВРАТОВ ПРОДАЖ НА\t0.00"), body("ВОЗВРАТОВ ПОКУПОК НА\t0.01")}));
}

TEST_F(SectionBoard, NothingWithoutAllFourRecords) {
  // A null pointer or a count other than 4 prints nothing. With four records, one sum in section 1
  // gives the title plus that section's five lines.
  std::array<SectionTotals, kCounterKinds> s{};
  s[0].amounts[0] = 1;
  EXPECT_EQ(printSectionTotals(nullptr, 4), Bytes());
  EXPECT_EQ(printSectionTotals(&s, 3), Bytes());
  EXPECT_EQ(printSectionTotals(&s, 5), Bytes());
  EXPECT_EQ(paper(printSectionTotals(&s, 4)).size(), 6u);
}

}  // namespace
