// okta-archive: what list, show and counters tell about a small archive made
// by the firmware itself, which faults verify finds and names, and how the
// tool treats its arguments and targets it cannot open. The tool must never
// change what it looks at.
#include "host/archive_inspect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/eeprom.h"
#include "core/fr_status.h"
#include "fiscal/base_document.h"
#include "platform/paths.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "tests/support/fake_env.h"
#include "tests/support/test_documents.h"

namespace {

using namespace host::archive_inspect;
using namespace archive_layout;
using testing_support::makeTestDocument;
using testing_support::TestDevice;
using testing_support::TestDocument;

// The archive's path inside a board, used both for the firmware's own ArchiveFile and for the
// helpers below that read and patch it directly.
const std::string kArchivePath =
    std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);

// Runs of blanks as one, so that checks do not depend on column widths.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// A strict reader of JSON: true when the text is exactly one object and a
// line end.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : t_(text) {}
  // No whitespace is skipped anywhere, so only compact output passes. The single trailing newline
  // is cut off first, then the whole rest must be one object with nothing after it.
  bool oneObjectLine() {
    if (t_.empty() || t_.back() != '\n') return false;
    t_.remove_suffix(1);
    return peek() == '{' && value() && p_ == t_.size();
  }

 private:
  // Past the end it gives '\0', which no branch accepts, so running off the text ends in false
  // instead of reading out of range.
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  bool value() {
    const char c = peek();
    if (c == '{') return container('}', true);
    if (c == '[') return container(']', false);
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Literals match as prefixes; any character left after one is rejected by the caller, which
    // then expects ',', the closing bracket or the end.
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(p_).starts_with(word)) {
        p_ += word.size();
        return true;
      }
    }
    return false;
  }
  // Objects and arrays share this loop; for an object each member needs a string key and a ':'
  // first. Worked trace of {"a":1}: step past '{', read "a", step past ':', read 1, see '}' and
  // step past it.
  bool container(char close, bool object) {
    ++p_;
    if (peek() == close) return ++p_, true;
    for (;;) {
      // The ++p_ in the condition steps over the colon; its result is nonzero because p_ already
      // points past the key, so it never makes the test fail.
      if (object && !(string() && peek() == ':' && ++p_)) return false;
      if (!value()) return false;
      if (peek() == close) return ++p_, true;
      if (peek() != ',') return false;
      ++p_;
    }
  }
  bool string() {
    if (peek() != '"') return false;
    for (++p_; p_ < t_.size();) {
      const char c = t_[p_++];
      if (c == '"') return true;
      // Raw control characters inside a string are rejected, as JSON requires them to be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        const char e = peek();
        ++p_;
        if (e == 'u') {
          p_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    // The text ended before a closing quote.
    return false;
  }
  bool number() {
    const size_t start = p_;
    while (std::string_view("-+.eE0123456789").find(peek()) != std::string_view::npos) ++p_;
    return p_ > start;
  }

  // The text still to be read, without the trailing newline once oneObjectLine has cut it; p_ is
  // the read position in it.
  std::string_view t_;
  size_t p_ = 0;
};

// A small archive made by the firmware on a fake board: a fiscalization,
// a cycle with a deposit, two receipts (the first with a further piece, as
// receipts store their items) and a withdrawal, and the cycle close.
//   1 fiscalization  2 cycle open  3 cash in 100.00  4 receipt 150.00
//   5 receipt 20.00  6 cash out 30.00  7 cycle close
// Document k is made at 1700000000 + 60 k (14.11.2023 22:13:20 UTC + k min).
class ArchiveInspect : public testing::Test {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    board.layOutWithCard();
    testing_support::installTestDocuments();
    device = TestDevice::install();
    FrStatus::reset();

    // The archive is made through the firmware's own ArchiveFile, so every offset the tests patch
    // is one the firmware itself wrote. An ASSERT failing here stops SetUp and the test body is
    // skipped.
    ArchiveFile archive(kArchivePath);
    ASSERT_TRUE(archive.prepare());
    ASSERT_TRUE(archive.open());
    // Each doc() call advances the board clock by 60 s, so the store order fixes the document
    // numbers and times. Document 3, the deposit, gets 1700000180, the dateTime the JSON cases
    // expect.
    store(archive, doc(doc_type::kFiscalization));
    store(archive, doc(doc_type::kCycleOpen));
    auto cashIn = doc(doc_type::kCashIn);
    // Amounts are in hundredths: 10000 is shown as 100.00, and the JSON counters give 190.00 as
    // 19000.
    cashIn->amount = 10000;
    store(archive, cashIn);
    auto first = doc(doc_type::kReceipt);
    // The first receipt's total splits as 10000 cash plus 5000 cashless. Together with the second
    // receipt this gives sales of 170.00, cash 120.00 and cashless 50.00.
    first->total = 15000;
    first->cash = 10000;
    first->cashless = 5000;
    first->section = 2;
    // One extra element of 6 bytes, under a tag the tool does not name; show 4 is expected to
    // print it raw, as hex.
    first->pieces = {Tlv(testing_support::kTagTestPiece, std::string_view("item 1")).encode()};
    store(archive, first);
    auto second = doc(doc_type::kReceipt);
    second->total = 2000;
    second->cash = 2000;
    second->section = 2;
    store(archive, second);
    auto cashOut = doc(doc_type::kCashOut);
    cashOut->amount = 3000;
    store(archive, cashOut);
    store(archive, doc(doc_type::kCycleClose));
  }

  std::shared_ptr<TestDocument> doc(uint8_t type) {
    // The advance comes before the document is made, so even the first document is 60 s past the
    // board's starting time.
    board.advance(60);
    return makeTestDocument(type, board.now(), 1);
  }
  void store(ArchiveFile& archive, const std::shared_ptr<TestDocument>& d) {
    // The type is widened to int for the message because a uint8_t would be printed as a
    // character.
    ASSERT_EQ(archive.storeDocument(d), 0u) << "type " << int{d->type()};
  }

  // args is taken by value, so replacing a leading "BOARD" with the board root ("BOARD/nv" becomes
  // root + "/nv") leaves the caller's vector alone. out is overwritten on every call; the error
  // text is kept only when err is given.
  int tool(std::vector<std::string> args, std::string* err = nullptr) {
    for (std::string& a : args) {
      if (a.starts_with("BOARD")) a.replace(0, 5, board.root());
    }
    std::ostringstream o;
    std::ostringstream e;
    const int status = run(args, o, e);
    out = o.str();
    if (err) *err = e.str();
    return status;
  }

  VerifyReport check() {
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. If opening fails, an empty report comes back.
    auto source = Inspection::open(board.root(), error);
    EXPECT_TRUE(source) << error;
    return source ? verify(*source) : VerifyReport{};
  }

  // A substring match, so the table and the tests can name a fault by a distinctive piece of its
  // text.
  static bool said(const std::vector<Finding>& findings, std::string_view what) {
    for (const Finding& f : findings) {
      if (f.what.find(what) != std::string::npos) return true;
    }
    return false;
  }

  // ---- reading and damaging the board behind the firmware's back ----

  DocDescriptor slotAt(uint64_t offset) {
    // The file is read straight from the board, past the inspection tool, so the helpers see the
    // bytes as they actually lie.
    auto file = board.open(kArchivePath, platform::OpenMode::Read);
    Bytes bytes(DocDescriptor::kSize, '\0');
    file->readAt(offset, bytes.data(), bytes.size());
    DocDescriptor d;
    d.decode(bytes);
    return d;
  }
  // Index slots are 64 bytes each and counted from 1, so document 5's entry lies at kIndexOffset +
  // 256.
  DocDescriptor entry(uint32_t number) { return slotAt(kIndexOffset + 64 * (number - 1)); }
  void patch(std::string_view path, uint64_t offset, const Bytes& bytes) {
    // Update mode writes in place; a short write fails the test. Because the ASSERTs sit in a
    // helper, they leave only this helper, not the calling test.
    auto file = board.open(path, platform::OpenMode::Update);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->writeAt(offset, bytes.data(), bytes.size()), bytes.size());
  }
  // The descriptor is written exactly as given. A caller that changes fields calls sealHeader
  // first, unless it wants the header CRC to be wrong, as in the DescriptorHeader case.
  void putEntry(uint32_t number, const DocDescriptor& d) {
    patch(kArchivePath, kIndexOffset + 64 * (number - 1), d.encode());
  }
  // Uses the offset and size recorded in the document's current index entry, so it follows any
  // change already made to that entry.
  Bytes record(uint32_t number) {
    const DocDescriptor d = entry(number);
    auto file = board.open(kArchivePath, platform::OpenMode::Read);
    Bytes bytes(d.recordSize, '\0');
    file->readAt(d.recordOffset, bytes.data(), bytes.size());
    return bytes;
  }
  // The offset in document n's record of the value of its first element
  // with this tag.
  size_t valueAt(uint32_t number, uint16_t tag) {
    const Bytes r = record(number);
    // Elements start at byte 1 and are a 2-byte tag, a 2-byte little-endian length, then the
    // value. If the element at 1 holds 7 bytes, the next one starts at 1 + 4 + 7 = 12.
    for (size_t p = 1; p + 4 <= r.size(); p += 4 + le::getU16(r, p + 2)) {
      if (le::getU16(r, p) == tag) return p + 4;
    }
    ADD_FAILURE() << "no element " << tag << " in document " << number;
    // Reached only after the failure has been recorded; callers then patch byte 0 of the record.
    return 0;
  }
  void flipRecordByte(uint32_t number, size_t at) {
    const DocDescriptor d = entry(number);
    // XOR with 1 flips the lowest bit, so the byte always differs from what was stored.
    patch(kArchivePath, d.recordOffset + at, Bytes(1, static_cast<char>(record(number)[at] ^ 1)));
  }
  Bytes storage() { return board.readFile(paths::kInternalStorage); }
  void setStorage(const Bytes& bytes) { board.writeFile(paths::kInternalStorage, bytes); }
  // The descriptor of the last internal-storage record, changed and sealed.
  template <typename Change>
  Bytes lastStorageRecordWith(Change change) {
    // The last whole record of the internal storage; its first DocDescriptor::kSize bytes are the
    // descriptor, and the rest is kept as it is.
    Bytes last = storage().substr(storage().size() - InternalStorage::kRecordSize);
    DocDescriptor d;
    d.decode(last.substr(0, DocDescriptor::kSize));
    change(d);
    // Resealing keeps the header CRC right, so the change made by the caller is the only thing
    // that differs.
    d.sealHeader();
    return d.encode() + last.substr(DocDescriptor::kSize);
  }

  // The fake board the firmware writes to and the tool reads; "BOARD" in tool arguments stands for
  // its root.
  testing_support::FakeEnv board;
  TestDevice device;
  // The standard output of the last tool() call.
  std::string out;
};

// ---- list, show, counters ------------------------------------------------------

TEST_F(ArchiveInspect, ListGivesOneLinePerDocumentWithTypeTimeCycleSizeAndSign) {
  ASSERT_EQ(tool({"BOARD", "list"}), kExitOk);
  std::istringstream lines(out);
  std::string line;
  // The first line holds the column heads, not a document.
  std::getline(lines, line);  // the column heads
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 7u) << out;
  for (uint32_t n = 1; n <= 7; ++n) {
    const DocDescriptor d = entry(n);
    char sign[16];
    // The sign is printed as ten zero-padded digits, as the list shows it.
    std::snprintf(sign, sizeof sign, "%010u", d.fiscalSign);
    // Number and type code first; date, time, cycle, size and sign last.
    std::istringstream fields(rows[n - 1]);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    ASSERT_GE(f.size(), 8u) << rows[n - 1];
    // A type name may take more than one word (the cycle open's does), so the last five fields are
    // counted from the end: date, time, cycle, size and sign. For row 3, f has 8 words and k is 3,
    // so the cycle is f[5], the size f[6] and the sign f[7].
    const size_t k = f.size() - 5;
    EXPECT_EQ(f[0], std::to_string(n));
    EXPECT_EQ(f[1], std::to_string(d.type));
    EXPECT_EQ(f[k + 2], "1");
    EXPECT_EQ(f[k + 3], std::to_string(d.recordSize));
    EXPECT_EQ(f[k + 4], sign);
  }
  // Squeezing leaves the single leading blank of the right-aligned number column, hence the blank
  // at the start of the expected text.
  EXPECT_TRUE(squeeze(rows[2]).starts_with(" 3 5 Внесение 14.11.2023 22:16:20 1 ")) << rows[2];
  // The cycle open is listed with type code 7 and the cycle close with type code 2, each before
  // its name.
  EXPECT_NE(rows[1].find("7 Открытие смены"), std::string::npos);
  EXPECT_NE(rows[6].find("2 Z-Отчет"), std::string::npos);
}

TEST_F(ArchiveInspect, ShowGivesTheDescriptorAndTheRecordByTagNameNestedContainersIndented) {
  ASSERT_EQ(tool({"BOARD", "show", "7"}), kExitOk);
  const DocDescriptor d = entry(7);
  char sign[16];
  std::snprintf(sign, sizeof sign, "%010u", d.fiscalSign);
  // The descriptor and tag lines are compared after squeezing, while the nesting checks below use
  // the raw output, so their exact indentation counts.
  const std::string shown = squeeze(out);
  for (const std::string& line : {
           std::string("Document 7: Z-Отчет (type 2)\n"),
           std::string(" fiscal sign ") + sign + "\n",
           " record " + std::to_string(d.recordSize) + " bytes at offset " +
               std::to_string(d.recordOffset) + ",",
           std::string(" registration document 1\n"),
           std::string(" (correct)\n"),
           std::string("\n 11040 document number: 7\n"),
           std::string("\n 12117 registration document number: 1\n"),
           std::string("\n 11021 cashier: Иванова\n"),
           std::string("\n 11012 date and time: 14.11.2023 22:20:20\n"),
           std::string("\n 11077 fiscal sign: ") + sign + "\n",
           std::string("\n 11194 cycle counters:\n"),
       }) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  // Nesting: the sales block inside the cycle counters, its fields inside it.
  EXPECT_NE(out.find("\n    11136 cash: 190.00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n    11129 sales:\n      11118 receipts: 2\n      11201 total: 170.00\n"),
            std::string::npos)
      << out;

  // A tag this tool does not know is shown with its number and value.
  ASSERT_EQ(tool({"BOARD", "show", "4"}), kExitOk);
  EXPECT_NE(out.find("\n  12903 unknown tag, 6 bytes: " + toHex("item 1") + "\n"),
            std::string::npos)
      << out;
}

TEST_F(ArchiveInspect, ShowOfANumberOutsideTheArchiveSaysWhatItHolds) {
  std::string err;
  // Document 8 is one past the last. The message goes to the error stream and the status is a
  // fault, not a usage error, since the argument itself was valid.
  EXPECT_EQ(tool({"BOARD", "show", "8"}, &err), kExitFaults);
  EXPECT_NE(err.find("document 8 is not in this archive (it holds 1 to 7)"), std::string::npos)
      << err;
  EXPECT_TRUE(out.empty());
}

TEST_F(ArchiveInspect, CountersNameEveryField) {
  ASSERT_EQ(tool({"BOARD", "counters"}), kExitOk);
  const std::string shown = squeeze(out);
  // The drawer's 190.00 is 100.00 + 120.00 - 30.00. Both receipts are in section 2, so that
  // section's sales are 150.00 + 20.00.
  for (const char* line : {
           "Cycle counters\n cycle 1\n deposits 1, sum 100.00\n withdrawals 1, sum 30.00\n"
           " receipts 2\n cash in the drawer 190.00\n"
           " sales 2, total 170.00, cash 120.00, cashless 50.00\n",
           "Counters since registration\n cycles 1\n deposits 1, sum 100.00\n",
           "Archive totals\n last cycle 1\n deposits 1, sum 100.00\n withdrawals 1, sum 30.00\n"
           " receipts 2\n sales 2, total 170.00, cash 120.00, cashless 50.00\n",
           "Section totals of the cycle\n section 2 sales 170.00, purchases 0.00, sale returns "
           "0.00, purchase returns 0.00\nFiscalizations: 1 (documents 1)\n",
       }) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

// Every command's --json answer is one well-formed object holding the data.
struct JsonCase {
  const char* name;
  std::vector<std::string> args;
  const char* holds;
};

// gtest calls this to name the parameter in failure messages, in place of dumping its bytes.
void PrintTo(const JsonCase& c, std::ostream* os) {
  *os << c.name;
}

class ArchiveInspectJson : public ArchiveInspect, public testing::WithParamInterface<JsonCase> {};

TEST_P(ArchiveInspectJson, IsOneObjectWithTheData) {
  EXPECT_EQ(tool(GetParam().args), kExitOk);
  EXPECT_TRUE(JsonChecker(out).oneObjectLine()) << out;
  EXPECT_NE(out.find(GetParam().holds), std::string::npos) << out;
}

// The name generator turns each case's name into the test's name, so the names must stay unique
// and alphanumeric. The Show and ShowDescriptor cases also check that --json is accepted before
// and after the command.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveInspectJson,
    testing::Values(
        JsonCase{"List",
                 {"BOARD", "list", "--json"},
                 R"({"number":3,"type":5,"typeName":"Внесение","dateTime":1700000180,)"},
        JsonCase{"Show",
                 {"BOARD", "--json", "show", "3"},
                 R"({"tag":11021,"name":"cashier","length":7,"value":"Иванова"})"},
        JsonCase{"ShowDescriptor",
                 {"BOARD", "show", "3", "--json"},
                 R"({"number":3,"descriptor":{"type":5,"typeName":"Внесение","fdNumber":3,)"
                 R"("dateTime":1700000180,"time":"14.11.2023 22:16:20","cycle":1,"fiscalSign":)"},
        JsonCase{"ShowNumberWithItsText",
                 {"BOARD", "show", "3", "--json"},
                 R"({"tag":11012,"name":"date and time","length":4,"value":1700000180,)"
                 R"("text":"14.11.2023 22:16:20"})"},
        JsonCase{"ShowNested",
                 {"BOARD", "show", "7", "--json"},
                 R"({"tag":11129,"name":"sales","length":)"},
        JsonCase{"Counters", {"BOARD", "counters", "--json"}, R"("receipts":2,"cash":19000,)"},
        JsonCase{"Verify",
                 {"BOARD", "verify", "--json"},
                 R"({"ok":true,"baseNumber":0,"lastNumber":7,"documents":7,"faults":[])"}),
    [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

// ---- verify --------------------------------------------------------------------

TEST_F(ArchiveInspect, VerifyPassesAGoodArchive) {
  const VerifyReport report = check();
  // gtest evaluates the streamed message only when the check fails, so front() is reached only
  // when the vector is not empty.
  EXPECT_TRUE(report.faults.empty()) << report.faults.front().what;
  EXPECT_TRUE(report.warnings.empty()) << report.warnings.front().what;
  EXPECT_EQ(report.documents, 7u);
  EXPECT_EQ(tool({"BOARD", "verify"}), kExitOk);
  // The whole output is compared, so any extra warning line also fails this test.
  EXPECT_EQ(out, "Checked 7 documents, 1 to 7.\nEverything checks.\n");
}

struct Damage {
  const char* name;
  void (*apply)(ArchiveInspect&);
  // Checked against every fault in the report, so a fault leaking onto another document's number
  // also fails the case.
  uint32_t number;                  // the document every fault names; 0 the archive
  std::vector<const char*> faults;  // each said at least once
  // A text that must not appear, for damage that should stay confined to one check.
  const char* notSaid = nullptr;
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class VerifyFinds : public ArchiveInspect, public testing::WithParamInterface<Damage> {};

TEST_P(VerifyFinds, EachFaultWithItsDocument) {
  // Each case starts from the fresh archive that SetUp made, so the damages never add up.
  GetParam().apply(*this);
  const VerifyReport report = check();
  EXPECT_FALSE(report.ok());
  for (const Finding& f : report.faults) EXPECT_EQ(f.number, GetParam().number) << f.what;
  for (const char* what : GetParam().faults) EXPECT_TRUE(said(report.faults, what)) << what;
  if (GetParam().notSaid) {
    EXPECT_FALSE(said(report.faults, GetParam().notSaid));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VerifyFinds,
    testing::Values(
        // The test documents sign their amounts, not the cashier's name.
        Damage{"CashierNameByte",
               [](ArchiveInspect& t) { t.flipRecordByte(2, t.valueAt(2, 11021)); },
               2,
               {"the record CRC"},
               "fiscal sign"},
        Damage{"SignedAmountByte",
               [](ArchiveInspect& t) {
                 t.flipRecordByte(3, t.valueAt(3, testing_support::kTagTestAmount));
               },
               3,
               {"the record CRC", "does not verify with the device key"}},
        Damage{"ReceiptFirstPieceByte",
               [](ArchiveInspect& t) { t.flipRecordByte(4, t.valueAt(4, 11021)); },
               4,
               {"matches no leading part of the record"}},
        Damage{"RecordSignDiffersFromTheEntry",
               [](ArchiveInspect& t) {
                 // The sign in the entry is changed and then resealed, so the header CRC holds and
                 // only the disagreement with the record's own sign is left.
                 DocDescriptor d = t.entry(5);
                 d.fiscalSign ^= 1;
                 d.sealHeader();
                 t.putEntry(5, d);
               },
               5,
               {"differs from the index entry's"}},
        Damage{"DescriptorHeader",
               [](ArchiveInspect& t) {
                 DocDescriptor d = t.entry(5);
                 // The descriptor is written back without sealHeader.
                 d.cycleNumber = 9;  // the header CRC is left as it was
                 t.putEntry(5, d);
               },
               5,
               {"index entry damaged: header CRC"}},
        Damage{"EmptyIndexSlot",
               [](ArchiveInspect& t) { t.putEntry(3, DocDescriptor{}); },
               3,
               {"no index entry"}},
        Damage{"GapInNumbers",
               [](ArchiveInspect& t) { t.putEntry(3, t.entry(4)); },
               3,
               {"holds document number 4"}},
        Damage{"RecordNotBackToBack",
               [](ArchiveInspect& t) {
                 DocDescriptor d = t.entry(5);
                 // One byte off, with the header resealed, so the entry itself is well formed and
                 // only the record layout breaks.
                 d.recordOffset += 1;
                 d.sealHeader();
                 t.putEntry(5, d);
               },
               5,
               {"records are not back to back"}},
        Damage{"LastDocumentSlot",
               [](ArchiveInspect& t) {
                 // The fault is named after document 7 because the last-document slot describes
                 // the last document.
                 DocDescriptor d = t.slotAt(kLastDocumentSlot);
                 d.cashierNumber = 4;
                 d.sealHeader();
                 t.patch(kArchivePath, kLastDocumentSlot, d.encode());
               },
               7,
               {"the last-document slot differs from the index entry"}},
        Damage{"CycleCloseSlot",
               [](ArchiveInspect& t) {
                 // Document 6 is the withdrawal, not a cycle close, so the slot names the wrong
                 // document.
                 t.patch(kArchivePath, kLastCycleCloseSlot, t.entry(6).encode());
               },
               7,
               {"the last-cycle-close slot (document 6) differs"}},
        Damage{"FiscalizationTable",
               [](ArchiveInspect& t) { t.patch(kArchivePath, kFiscalizationCountOffset, "\x02"); },
               0,
               {"the fiscalization table counts 2"}},
        Damage{"StorageRecordMissing",
               [](ArchiveInspect& t) {
                 // Dropping the first record, the fiscalization's, leaves only the cycle close's.
                 t.setStorage(t.storage().substr(InternalStorage::kRecordSize));
               },
               1,
               {"no internal-storage record for this fiscalization"}},
        Damage{"StorageRecordExtra",
               [](ArchiveInspect& t) {
                 // The storage holds two records, for document 1 and document 7, so the appended
                 // copy is record 3. It names document 8, which the archive does not hold.
                 t.setStorage(t.storage() +
                              t.lastStorageRecordWith([](DocDescriptor& d) { d.fdNumber = 8; }));
               },
               8,
               {"internal-storage record 3 has no cycle close in the archive"}},
        Damage{"StorageRecordRepeated",
               [](ArchiveInspect& t) {
                 // An exact copy of the cycle close's record, so record 3 repeats document 7
                 // instead of following it.
                 t.setStorage(t.storage() + t.storage().substr(t.storage().size() -
                                                               InternalStorage::kRecordSize));
               },
               7,
               {"internal-storage record 3 is out of order"}},
        Damage{"StorageDescriptorDiffers",
               [](ArchiveInspect& t) {
                 const Bytes s = t.storage();
                 // The fiscalization's record is kept and the cycle close's is replaced by one a
                 // second later.
                 t.setStorage(s.substr(0, InternalStorage::kRecordSize) +
                              t.lastStorageRecordWith([](DocDescriptor& d) { d.dateTime += 1; }));
               },
               7,
               {"holds a descriptor that differs from the index entry"}},
        Damage{"StorageCountersDiffer",
               [](ArchiveInspect& t) {
                 // The cash in the drawer of the cycle close's counters.
                 t.patch(
                     paths::kInternalStorage,
                     InternalStorage::kRecordSize + DocDescriptor::kSize + Counters::kCashOffset,
                     "\x01");
               },
               7,
               {"holds counters that differ from the document's"}},
        Damage{"StorageFragment",
               [](ArchiveInspect& t) { t.setStorage(t.storage() + Bytes(10, '\0')); },
               0,
               {"ends in a fragment of 10 bytes"}}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(ArchiveInspect, VerifyPrintsEachFaultAndAnswersOne) {
  flipRecordByte(2, valueAt(2, 11021));
  // The verify command answers kExitFaults as soon as any fault is found.
  EXPECT_EQ(tool({"BOARD", "verify"}), kExitFaults);
  EXPECT_NE(out.find("\nFAULT document 2: the record CRC "), std::string::npos) << out;
  EXPECT_NE(out.find("\n1 fault.\n"), std::string::npos) << out;
}

// A commit record whose number is damaged upward names documents up to the
// end of the index: list and verify name the run of empty slots behind the
// stored documents once, not once a slot (a quarter of a million lines).
TEST_F(ArchiveInspect, EmptySlotsPastTheLastDocumentAreOneLineAndOneFault) {
  DocDescriptor last = slotAt(kLastDocumentSlot);
  // A number far past the seven stored documents; the report is expected to stop at the index's
  // slot count.
  last.fdNumber = 0x00FFFFFF;
  last.sealHeader();
  patch(kArchivePath, kLastDocumentSlot, last.encode());
  const std::string run = std::to_string(kIndexSlots);

  ASSERT_EQ(tool({"BOARD", "list"}), kExitOk);
  EXPECT_TRUE(out.ends_with("     8  (no index entry, up to document " + run + ")\n")) << out;
  // Nine lines in all: the column heads, the seven documents and one line for the whole run of
  // empty slots.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;  // heads, 7 documents, the run
  ASSERT_EQ(tool({"BOARD", "list", "--json"}), kExitOk);
  EXPECT_NE(out.find("{\"number\":8,\"to\":" + run + ",\"problem\":\"no index entry\"}]"),
            std::string::npos)
      << out;

  const VerifyReport report = check();
  EXPECT_EQ(report.lastNumber, kIndexSlots);
  size_t empty = 0;
  // Counts only the empty-slot faults, so other faults caused by the damaged slot do not upset the
  // count of one.
  for (const Finding& f : report.faults) {
    if (f.what.find("no index entry") == std::string::npos) continue;
    ++empty;
    EXPECT_EQ(f.number, 8u);
    EXPECT_EQ(f.what, "no index entry for documents 8 to " + run + " (their slots are empty)");
  }
  EXPECT_EQ(empty, 1u);
}

TEST_F(ArchiveInspect, MarkedJournalIsAWarningAndStaysMarked) {
  const Bytes marker("JRNL", 4);
  // A journal marker at kJournalOffset is checked as a warning, and the report stays ok.
  patch(kArchivePath, kJournalOffset, marker);
  const VerifyReport report = check();
  EXPECT_TRUE(report.ok()) << report.faults.front().what;
  EXPECT_TRUE(said(report.warnings, "the store journal is marked"));
  EXPECT_EQ(tool({"BOARD", "verify"}), kExitOk);
  // Undoing the store is the device's business at its next start.
  auto file = board.open(kArchivePath, platform::OpenMode::Read);
  Bytes after(4, '\0');
  file->readAt(kJournalOffset, after.data(), after.size());
  EXPECT_EQ(after, marker);
}

// The storage's record of a committed close is appended after the commit; a
// power cut in between leaves the storage short at its end until the
// device's next start appends it.
TEST_F(ArchiveInspect, StorageShortOnlyAtItsEndIsAWarning) {
  // Keeping only the first record, the fiscalization's, leaves the cycle close without its record,
  // and only at the storage's end.
  setStorage(storage().substr(0, InternalStorage::kRecordSize));
  const VerifyReport report = check();
  EXPECT_TRUE(report.ok()) << report.faults.front().what;
  EXPECT_TRUE(said(report.warnings, "no internal-storage record yet for this cycle close"));
  EXPECT_EQ(tool({"BOARD", "verify"}), kExitOk);
}

// Until the document kinds exist, a sign cannot be checked: said once per
// type with a count, while every other check still runs.
TEST_F(ArchiveInspect, SignsOfKindsThisBuildDoesNotKnowAreReportedNotFaked) {
  // The loop removes the maker of every type from kFiscalization to kCycleOpen, so no fiscal sign
  // can be checked; the CRC and layout checks still run.
  for (uint8_t type = doc_type::kFiscalization; type <= doc_type::kCycleOpen; ++type) {
    setDocumentMaker(type, nullptr);
  }
  flipRecordByte(4, valueAt(4, 11021));
  const VerifyReport report = check();
  // The damaged receipt is the only fault; the missing makers must add warnings, not faults.
  ASSERT_EQ(report.faults.size(), 1u);
  EXPECT_EQ(report.faults[0].number, 4u);
  EXPECT_NE(report.faults[0].what.find("matches no leading part"), std::string::npos);
  EXPECT_TRUE(said(report.warnings,
                   "fiscal signs not checked: this build does not know document type 3 "
                   "(2 documents)"));
  // The seven documents are of six types, and the two receipts share one warning with a count.
  EXPECT_EQ(report.warnings.size(), 6u);  // one for each of the six types in the archive
}

TEST_F(ArchiveInspect, BoardWithoutADeviceKeySkipsSignsAndIsLeftAsItWas) {
  // A key area filled with 0xFF is treated as holding no key.
  patch(paths::kEeprom, eeprom::kDeviceKeyOffset, Bytes(eeprom::kDeviceKeySize, '\xFF'));
  // Taken after the patch, so the comparison below shows that verify writes nothing to the EEPROM.
  const Bytes eepromBefore = board.readFile(paths::kEeprom);
  const VerifyReport report = check();
  EXPECT_TRUE(report.ok()) << report.faults.front().what;
  EXPECT_TRUE(said(report.warnings, "the board's EEPROM holds no device key"));
  // On the device the start would have made and written a key.
  EXPECT_EQ(board.readFile(paths::kEeprom), eepromBefore);
}

TEST_F(ArchiveInspect, SingleArchiveFileIsReadWithoutEepromOrStorage) {
  const std::string file = board.path(kArchivePath);
  std::string err;
  // The path points at the archive file itself, not at a board; the notice goes to the error
  // stream and the warnings go into the report.
  EXPECT_EQ(tool({file, "verify"}, &err), kExitOk);
  EXPECT_NE(err.find("a single archive file"), std::string::npos) << err;
  EXPECT_NE(out.find("WARNING: a single archive file: no EEPROM, fiscal signs not checked\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARNING: a single archive file: no internal storage to compare with\n"),
            std::string::npos)
      << out;
  // The archive's own checks still run.
  flipRecordByte(3, valueAt(3, testing_support::kTagTestAmount));
  EXPECT_EQ(tool({file, "verify"}), kExitFaults);
  EXPECT_NE(out.find("FAULT document 3: the record CRC"), std::string::npos) << out;
  EXPECT_EQ(tool({file, "list"}), kExitOk);
  EXPECT_NE(out.find("Z-Отчет"), std::string::npos);
}

// ---- arguments and targets -----------------------------------------------------

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class ArchiveInspectArgs : public ArchiveInspect, public testing::WithParamInterface<ArgsCase> {};

TEST_P(ArchiveInspectArgs, AnswerTheirStatusAndSayWhy) {
  // A plain file on the board, so the NotAnArchive case has a target that exists but is not an
  // archive.
  board.writeFile("/nv/NOTES", "not an archive");
  std::string err;
  EXPECT_EQ(tool(GetParam().args, &err), GetParam().status);
  EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
  // Every case writes only to the error stream.
  EXPECT_TRUE(out.empty()) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveInspectArgs,
    testing::Values(
        ArgsCase{"Nothing", {}, kExitUsage, "okta-archive: BOARD_OR_FILE is required\n"},
        ArgsCase{"NoCommand", {"BOARD"}, kExitUsage, "okta-archive: a command is needed\n"},
        ArgsCase{"UnknownCommand",
                 {"BOARD", "dump"},
                 kExitUsage,
                 "okta-archive: The following argument was not expected: dump\n"},
        ArgsCase{"UnknownOption",
                 {"BOARD", "list", "--jsn"},
                 kExitUsage,
                 "okta-archive: The following argument was not expected: --jsn\n"},
        ArgsCase{
            "ShowWithoutNumber", {"BOARD", "show"}, kExitUsage, "okta-archive: N is required\n"},
        ArgsCase{"ShowOfText",
                 {"BOARD", "show", "5a"},
                 kExitUsage,
                 "N: the document number must be from 1 to 4294967295, not 5a\n"},
        ArgsCase{"ShowOfZero",
                 {"BOARD", "show", "0"},
                 kExitUsage,
                 "N: the document number must be from 1 to 4294967295, not 0\n"},
        ArgsCase{"ShowTooLarge",
                 {"BOARD", "show", "4294967296"},
                 kExitUsage,
                 "N: the document number must be from 1 to 4294967295, not 4294967296\n"},
        // A leading zero does not make the number octal.
        ArgsCase{"ShowNumberIsDecimal",
                 {"BOARD", "show", "010"},
                 kExitFaults,
                 "okta-archive: document 10 is not in this archive"},
        ArgsCase{"ExtraArgument",
                 {"BOARD", "list", "7"},
                 kExitUsage,
                 "okta-archive: The following argument was not expected: 7\n"},
        ArgsCase{"MissingBoard",
                 {"/nonexistent/board", "list"},
                 kExitCannotOpen,
                 "cannot open /nonexistent/board: no such file or directory"},
        ArgsCase{"NotABoard", {"BOARD/nv", "list"}, kExitCannotOpen, "is it a board directory?"},
        ArgsCase{"NotAnArchive",
                 {"BOARD/nv/NOTES", "verify"},
                 kExitCannotOpen,
                 "is not an archive file"}),
    [](const testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

// --help wherever it stands gives the usage and opens nothing (a value that
// fails its check before it is still named as the usage error).
TEST_F(ArchiveInspect, HelpAnywhereGivesTheUsage) {
  // The third case names a board that does not exist, and it still succeeds, since --help is
  // answered before anything is opened.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"BOARD", "-h"}, {"/nonexistent", "show", "--help"}}) {
    std::string err;
    // args.back() names the failing case in the message.
    EXPECT_EQ(tool(args, &err), kExitOk) << args.back() << err;
    EXPECT_TRUE(out.starts_with("usage: okta-archive BOARD_OR_FILE COMMAND [--json]\n")) << out;
    EXPECT_NE(out.find("\n  show N "), std::string::npos) << out;
    EXPECT_TRUE(err.empty()) << err;
  }
}

TEST_F(ArchiveInspect, BoardWithoutItsCardHasNoArchiveToOpen) {
  // Only the partition goes; the archive file stays in place on the board.
  board.remove(paths::kSdPartition);
  std::string err;
  // The card's files stay where the card left them and are still read.
  EXPECT_EQ(tool({"BOARD", "verify"}, &err), kExitOk);
  EXPECT_NE(err.find("the SD card is out of the slot"), std::string::npos) << err;
  // With the card gone and no archive file left, list cannot open its target.
  board.remove(kArchivePath);
  EXPECT_EQ(tool({"BOARD", "list"}, &err), kExitCannotOpen);
  EXPECT_NE(err.find("V0XD24TX is missing (no SD card in the slot)"), std::string::npos) << err;
}

}  // namespace
