// The reports, copies and the control tape through the core dispatch, on a
// board with a real archive and a scripted printer. The documents they read
// are made with the device's own document commands, so the paper shows what
// a real fiscal day leaves in the archive.
#include "reports/reports_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/cashier.h"
#include "config/discount.h"
#include "config/fr_settings.h"
#include "config/receipt_operation.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/rounding.h"
#include "encoding/tlv.h"
#include "fiscal/doc_descriptor.h"
#include "platform/paths.h"
#include "printing/line_format.h"
#include "storage/archive_file.h"
#include "storage/sd_card.h"
#include "tests/support/fake_env.h"
#include "tests/support/paper.h"
#include "tests/support/printer_pty.h"
#include "tests/support/test_documents.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uint8_t kPaperOut = 0x0C;

Bytes u32(uint32_t v) {
  Bytes out;
  le::putU32(out, v);
  return out;
}

Bytes u16Pair(uint16_t a, uint16_t b) {
  Bytes out;
  le::putU16(out, a);
  le::putU16(out, b);
  return out;
}

Bytes amount(int64_t kopecks) {
  Bytes out;
  le::put<uint64_t>(out, static_cast<uint64_t>(kopecks));
  return out;
}

Bytes text(uint16_t tag, const char* utf8) {
  return Tlv(tag, std::string_view(toCp866(utf8))).encode();
}

// An item of one or more pieces at a price in kopecks, under a tax (1 by
// default), in section 1.
Bytes item(const char* name, uint64_t price, Decimal quantity = Decimal(1, 1), uint8_t tax = 1) {
  const Bytes cp866 = toCp866(name);
  const TlvList nested{Tlv(item_tags::kName, std::string_view(cp866)),
                       Tlv(item_tags::kPrice, price), Tlv(item_tags::kQuantity, quantity),
                       Tlv(item_tags::kTaxNumber, tax), Tlv(item_tags::kSectionNumber, uint8_t{1})};
  return Tlv(item_tags::kItem, nested).encode();
}

// The item with a discount from the discount table.
Bytes discounted(const char* name, uint64_t price, Decimal quantity, uint8_t discount) {
  const Bytes cp866 = toCp866(name);
  const TlvList nested{Tlv(item_tags::kName, std::string_view(cp866)),
                       Tlv(item_tags::kPrice, price),
                       Tlv(item_tags::kQuantity, quantity),
                       Tlv(item_tags::kTaxNumber, uint8_t{1}),
                       Tlv(item_tags::kSectionNumber, uint8_t{1}),
                       Tlv(item_tags::kDiscountNumber, discount)};
  return Tlv(item_tags::kItem, nested).encode();
}

Bytes textLine(const char* utf8) {
  return text(text_line_tags::kText, utf8);
}

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Position of the first line that starts with the text; -1 when none does.
int find(const Lines& lines, const std::string& start) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(start)) return static_cast<int>(i);
  }
  return -1;
}

// Whether any line holds the text.
bool mentions(const Lines& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::string dump(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class Reports : public testing::Test {
 protected:
  static constexpr uint32_t kStart = 1714737600;  // 3 May 2024, 12:00 UTC

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    board.setNow(kStart);
    board.layOutWithCard();
    board.setMounted(cardInserted());
    printer.answer(0);
    testing_support::TestDevice::install();
    worker.printer().setSleeper([](unsigned) {});
    restart();
    ASSERT_TRUE(saveSection(Section{1, toCp866("Бакалея")}));
  }

  virtual bool cardInserted() const { return true; }

  // Starts the device again on the same board, as after a power cycle.
  void restart() {
    testing::internal::CaptureStdout();
    worker.start();
    testing::internal::GetCapturedStdout();
    printer.clear();
  }

  // Cashier 20, the service cashier, with its factory password.
  static Bytes service(const Bytes& rest = "") {
    Bytes out(1, '\x14');
    le::putU32(out, factoryServicePassword());
    return out + rest;
  }
  // A cashier of this number with these rights, password 44.
  static Bytes cashierWith(uint8_t number, uint16_t rights, const Bytes& rest = "") {
    Cashier c;
    c.number = number;
    c.rights = rights;
    c.password = 44;
    c.name = toCp866("Петрова");
    EXPECT_TRUE(saveCashier(c));
    Bytes out(1, static_cast<char>(number));
    le::putU32(out, 44);
    return out + rest;
  }

  CoreApiResult run(uint32_t code, const Bytes& data = "") {
    return worker.dispatch(CoreTransaction(code, 7, data));
  }
  // Every command of a document must succeed; the close's number.
  uint32_t make(uint32_t openCode, const Bytes& openData, const std::vector<Bytes>& elements,
                const Bytes& closeData) {
    board.advance(60);
    EXPECT_EQ(run(openCode, service(openData)).code(), rc::kOk) << openCode;
    for (const Bytes& e : elements) EXPECT_EQ(run(7, e).code(), rc::kOk) << openCode;
    const CoreApiResult closed = run(openCode + 1, closeData);
    EXPECT_EQ(closed.code(), rc::kOk) << openCode + 1;
    return closed.data().size() >= 4 ? le::getU32(closed.data(), 0) : 0;
  }
  uint32_t fiscalize(const char* user = "ООО \"Ромашка\"", const char* inn = "770123456789") {
    TaxEntry vat;
    vat.setKind(TaxEntry::kKindIncluded);
    vat.setRate(2000);
    vat.setName(toCp866("НДС 20%"));
    return make(8, "",
                {text(11048, user), text(11187, "Магазин №1"),
                 text(11009, "г. Москва, ул. Тверская, 1"), vat.toTlv(0).encode()},
                Bytes(inn) + "9999078900012345");
  }
  uint32_t openCycle() { return make(17, "", {}, ""); }
  uint32_t closeCycle() { return make(19, "", {}, ""); }
  uint32_t cashIn(int64_t kopecks) { return make(162, "", {}, amount(kopecks)); }
  uint32_t cashOut(int64_t kopecks) { return make(164, "", {}, amount(kopecks)); }
  // A sale of the elements paid in cash.
  uint32_t sale(const std::vector<Bytes>& elements, int64_t cash, int64_t cashless = 0) {
    return make(21, Bytes(1, '\0'), elements, amount(cash) + amount(cashless));
  }

  CoreApiResult report(uint8_t kind, const Bytes& rest = "") {
    return run(177, service(Bytes(1, static_cast<char>(kind)) + rest));
  }
  CoreApiResult copyOf(uint32_t number) { return run(178, service(u32(number))); }
  CoreApiResult tape(const Bytes& parameters = "") { return run(58, service(parameters)); }

  // What reached the paper since the last look, and forget it.
  Bytes printed() {
    Bytes bytes = printer.received();
    printer.clear();
    return bytes;
  }
  Lines paper() { return testing_support::paperLines(printed()); }
  void expectGolden(const std::string& name) {
    testing_support::expectGoldenPaper(name, printed(), LineFormat::defaultPaperWidth());
  }

  testing_support::FakeEnv board;
  testing_support::PrinterPty printer;
  CoreWorker worker;
};

// ---- the checks before anything is printed ---------------------------------

TEST_F(Reports, RefusalsComeInTheirOrderAndPrintNothing) {
  fiscalize();
  openCycle();
  printed();
  const uint16_t allButReports = Cashier::kServiceRights & ~Cashier::kRightReports;
  const uint16_t allButReturns = Cashier::kServiceRights & ~Cashier::kRightReturns;
  struct Case {
    const char* what;
    uint32_t command;
    Bytes data;
    uint32_t code;
  };
  const Case cases[] = {
      {"short prelude", 177, Bytes("\x14\x01", 2), rc::kMalformed},
      {"wrong password", 177, Bytes(1, '\x14') + u32(1) + "\x01", rc::kAuthFailed},
      {"no reports right", 177, cashierWith(4, allButReports, "\x01"), rc::kNoRights},
      {"no kind", 177, service(), rc::kWrongLength},
      {"unknown kind", 177, service("\x07"), rc::kWrongDocumentType},
      {"kind 0", 177, service(Bytes(1, '\0')), rc::kWrongDocumentType},
      {"period of 7 bytes", 177, service("\x05" + Bytes(7, '\x01')), rc::kWrongLength},
      {"period of 9 bytes", 177, service("\x05" + Bytes(9, '\x01')), rc::kWrongLength},
      {"range of 3 bytes", 177, service("\x06" + Bytes(3, '\x01')), rc::kWrongLength},
      {"copy: no right", 178, cashierWith(5, allButReports, u32(1)), rc::kNoRights},
      {"copy: 3 bytes", 178, service(Bytes(3, '\x01')), rc::kWrongLength},
      {"copy: 5 bytes", 178, service(Bytes(5, '\x01')), rc::kWrongLength},
      {"copy: above the last", 178, service(u32(3)), rc::kNotFound},
      {"tape: no returns right", 58, cashierWith(6, allButReturns), rc::kNoRights},
      {"tape: only the open document", 58, service(), rc::kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.command, c.data).code(), c.code) << c.what;
    EXPECT_EQ(paper(), Lines{}) << c.what;
  }
}

TEST_F(Reports, ParameterLengthsAreCheckedAfterThePrinterIsAsked) {
  fiscalize();
  openCycle();
  printer.clear();
  EXPECT_EQ(report(5, Bytes(7, '\x01')).code(), rc::kWrongLength);
  EXPECT_EQ(printer.queries(), 1);
  printer.answer(kPaperOut);
  EXPECT_EQ(report(5, Bytes(7, '\x01')).code(), rc::kPaperOut);
  EXPECT_EQ(report(9).code(), rc::kPaperOut);
  EXPECT_EQ(copyOf(1).code(), rc::kPaperOut);
  EXPECT_EQ(tape().code(), rc::kPaperOut);
}

TEST_F(Reports, ADeviceThatNeverOpenedACycleHasNothingToReport) {
  fiscalize();
  printed();
  const Bytes rest[] = {"", "", "", "", u32(0) + u32(kStart + 86400), u16Pair(0, 100)};
  for (uint8_t kind = 1; kind <= 6; ++kind) {
    EXPECT_EQ(report(kind, rest[kind - 1]).code(), rc::kNotFound) << int{kind};
  }
  // Nor a control tape, though the fiscalization is a document after the
  // (never stored) cycle open.
  EXPECT_EQ(tape().code(), rc::kNotFound);
  EXPECT_EQ(paper(), Lines{});
}

class ReportsWithoutCard : public Reports {
 protected:
  bool cardInserted() const override { return false; }
};

TEST_F(ReportsWithoutCard, EveryCommandRefusesWithoutPrinting) {
  EXPECT_EQ(report(1).code(), rc::kNoSdCard);
  EXPECT_EQ(copyOf(1).code(), rc::kArchiveUnusable);
  EXPECT_EQ(tape().code(), rc::kNoSdCard);
  const CoreApiResult sections = run(57);
  EXPECT_EQ(sections.code(), rc::kArchiveUnusable);
  EXPECT_EQ(sections.data(), "");
  EXPECT_EQ(paper(), Lines{});
}

// ---- counter reports -------------------------------------------------------

TEST_F(Reports, XReportShowsTheCloseTimeOnlyOnceTheCycleIsClosed) {
  fiscalize();
  openCycle();
  const uint32_t openedAt = board.now();
  cashIn(50000);
  sale({item("Хлеб белый", 4590), item("Молоко 3,2% 1 л", 8990, Decimal(1, 2))}, 30000);
  printed();

  ASSERT_EQ(report(1).code(), rc::kOk);
  expectGolden("x_report.txt");
  ASSERT_EQ(report(1).code(), rc::kOk);
  const Lines open = paper();
  EXPECT_TRUE(has(open, "СМЕНА 1")) << dump(open);
  EXPECT_TRUE(has(open, "ОТКРЫТА " + platform::formatLocalTime(openedAt, "%d.%m.%Y %H:%M:%S")))
      << dump(open);
  EXPECT_EQ(find(open, "ЗАКРЫТА"), -1) << dump(open);

  closeCycle();
  const uint32_t closedAt = board.now();
  printed();
  ASSERT_EQ(report(1).code(), rc::kOk);
  const Lines closed = paper();
  EXPECT_TRUE(has(closed, "ЗАКРЫТА " + platform::formatLocalTime(closedAt, "%d.%m.%Y %H:%M:%S")))
      << dump(closed);
  // The closed cycle's counters still stand until the next cycle opens.
  EXPECT_TRUE(has(closed, "ВСЕГО ЧЕКОВ 1")) << dump(closed);
}

// Every counter report stands between the registration's head and its foot.
TEST_F(Reports, EachCounterReportPrintsItsBlockBetweenHeadAndFoot) {
  fiscalize();
  openCycle();
  sale({item("Хлеб белый", 4590)}, 4590);
  printed();
  struct Case {
    uint8_t kind;
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      {1, {"X-Отчет", "СМЕНА 1", "ИТОГИ СМЕНЫ", "ВСЕГО ЧЕКОВ 1", "ПРОДАЖ 1 НА 45.90"}},
      {2, {"ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ", "СМЕН 1", "ВСЕГО ЧЕКОВ 1", "ПРОДАЖ 1 НА 45.90"}},
      {3, {"ГРОСС ИТОГИ", "СМЕН 1", "ВСЕГО ЧЕКОВ 1", "ПРОДАЖ 1 НА 45.90"}},
      {4,
       {"X-Отчет", "ИТОГИ СМЕНЫ", "ПРОДАЖ 1 НА 45.90", "ИТОГИ ПО ОТДЕЛАМ", "ОТДЕЛ 1 Бакалея",
        "ПРОДАЖ НА 45.90"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(report(c.kind).code(), rc::kOk) << int{c.kind};
    const Lines lines = paper();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "ООО \"Ромашка\"") << dump(lines);
    int at = 0;
    for (const std::string& line : c.lines) {
      const auto it = std::find(lines.begin() + at, lines.end(), line);
      ASSERT_NE(it, lines.end()) << int{c.kind} << ": " << line << " in\n" << dump(lines);
      at = static_cast<int>(it - lines.begin());
    }
    const Lines foot(lines.end() - 5, lines.end());
    EXPECT_EQ(foot, (Lines{"ИНН 770123456789", "ФН 9999078900012345", "ОКТА-80-Ф 0012345678", "",
                           "[cut]"}))
        << int{c.kind};
    EXPECT_EQ(find(lines, "ИТОГИ ПО ОТДЕЛАМ") >= 0, c.kind == 4) << int{c.kind};
  }
}

// ---- range and period reports ----------------------------------------------

class RangeReports : public Reports {
 protected:
  void SetUp() override {
    Reports::SetUp();
    fiscalize();
    // Cycle c has one sale of c × 10.00.
    for (int c = 1; c <= 9; ++c) {
      openCycle();
      sale({item("Хлеб белый", 1000, Decimal(1, c))}, 1000 * c);
      closeCycle();
      closedAt.push_back(board.now());
    }
    printed();
  }
  std::vector<uint32_t> closedAt;  // cycle c at c - 1
};

TEST_F(RangeReports, ACycleRangeIsSummedWithItsBoundsInEitherOrder) {
  ASSERT_EQ(report(6, u16Pair(9, 4)).code(), rc::kOk);
  const Bytes reversed = printed();
  ASSERT_EQ(report(6, u16Pair(4, 9)).code(), rc::kOk);
  EXPECT_EQ(printed(), reversed);

  const Lines lines = testing_support::paperLines(reversed);
  const auto at = [](uint32_t t) { return platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S"); };
  EXPECT_TRUE(has(lines, "ОТЧЕТ ПО ДИАПАЗОНУ СМЕН")) << dump(lines);
  EXPECT_TRUE(has(lines, "СМЕНЫ С 4 " + at(closedAt[3]))) << dump(lines);
  EXPECT_TRUE(has(lines, "ПО 9 " + at(closedAt[8]))) << dump(lines);
  EXPECT_TRUE(has(lines, "СМЕН 6")) << dump(lines);
  EXPECT_TRUE(has(lines, "ПРОДАЖ 6 НА 390.00")) << dump(lines);  // 40 + 50 + ... + 90
  EXPECT_EQ(lines.back(), "[cut]");

  ASSERT_EQ(report(6, u16Pair(9, 4)).code(), rc::kOk);
  expectGolden("range_report.txt");
}

TEST_F(RangeReports, APeriodTakesTheCyclesClosedWithinIt) {
  // From just after cycle 2 closed back to cycle 5's close, given the wrong
  // way round: cycles 3, 4 and 5.
  const uint32_t from = closedAt[1] + 1;
  const uint32_t to = closedAt[4];
  ASSERT_EQ(report(5, u32(to) + u32(from)).code(), rc::kOk);
  const Lines lines = paper();
  const auto at = [](uint32_t t) { return platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S"); };
  const int title = find(lines, "ОТЧЕТ ЗА ПЕРИОД");
  ASSERT_GE(title, 0) << dump(lines);
  // The period's two times fill more than a line of the 60 mm roll: the
  // line breaks at its tab.
  ASSERT_LT(title + 4, static_cast<int>(lines.size()));
  EXPECT_EQ(lines[title + 1], "С " + at(from));
  EXPECT_EQ(lines[title + 2], "ПО " + at(to));
  EXPECT_EQ(lines[title + 3], "СМЕНЫ С 3 " + at(closedAt[2]));
  EXPECT_EQ(lines[title + 4], "ПО 5 " + at(closedAt[4]));
  EXPECT_TRUE(has(lines, "СМЕН 3")) << dump(lines);
  EXPECT_TRUE(has(lines, "ПРОДАЖ 3 НА 120.00")) << dump(lines);
}

TEST_F(RangeReports, NoClosedCycleInTheRangeIsNothingToReport) {
  EXPECT_EQ(report(6, u16Pair(10, 400)).code(), rc::kNotFound);
  EXPECT_EQ(report(5, u32(kStart - 86400) + u32(kStart)).code(), rc::kNotFound);
  EXPECT_EQ(paper(), Lines{});
}

// A storage that cannot be read must not pass for a range without trade.
TEST_F(RangeReports, AnUnreadableStorageIsAnErrorNotAnEmptyRange) {
  std::filesystem::remove(board.path(paths::kInternalStorage));
  EXPECT_EQ(report(6, u16Pair(1, 9)).code(), rc::kArchiveUnusable);
  EXPECT_EQ(report(5, u32(kStart) + u32(closedAt.back())).code(), rc::kArchiveUnusable);
  EXPECT_EQ(paper(), Lines{});
}

// ---- copies ----------------------------------------------------------------

// The copy of a receipt is its original with the mark under the header:
// text lines keep their places before, between and after the items.
TEST_F(Reports, ACopyOfAReceiptReadsLikeTheOriginalWithTheMark) {
  fiscalize();
  openCycle();
  printed();
  const uint32_t number =
      sale({textLine("Добро пожаловать!"), item("Хлеб белый", 4590),
            item("Молоко 3,2% 1 л", 8990, Decimal(1, 2)), textLine("Спасибо за покупку!")},
           30000);
  Lines original = paper();
  ASSERT_EQ(copyOf(number).code(), rc::kOk);
  const Bytes copyBytes = printer.received();
  Lines copy = paper();

  const int mark = find(copy, "(КОПИЯ)");
  ASSERT_GE(mark, 0) << dump(copy);
  EXPECT_EQ(copy[mark - 1], "ПРОДАЖА ЧЕК 1 СМЕНА 1");
  copy.erase(copy.begin() + mark);
  EXPECT_EQ(copy, original);
  EXPECT_LT(find(copy, "Добро пожаловать!"), find(copy, "Хлеб белый"));
  EXPECT_LT(find(copy, "Молоко"), find(copy, "Спасибо за покупку!"));
  EXPECT_LT(find(copy, "Спасибо за покупку!"), find(copy, "ИТОГО"));

  testing_support::expectGoldenPaper("receipt_copy.txt", copyBytes,
                                     LineFormat::defaultPaperWidth());
}

// A copy prints what the original printed, from its record alone: neither
// the rounding setting nor the discount table changed since the sale reach
// it. Computed afresh, 12.35 x 1.5 would now round to 18.52 and the discount
// would be another one.
TEST_F(Reports, ACopyKeepsTheOriginalsAmountsAndDiscountAfterTheSettingsChanged) {
  FrSettings::installRoundingSource();
  fiscalize();
  openCycle();
  ASSERT_TRUE(saveDiscount(Discount{3, Discount::kTypePercent, 1000, toCp866("Купон")}));
  printed();
  Decimal weight;
  weight.setDigits(3);
  weight.setMantissa(1500);
  const uint32_t number = sale({discounted("Сыр весовой", 1235, weight, 3)}, 2000);
  Lines original = paper();
  ASSERT_TRUE(has(original, "12.35 x 1.5 = 18.53")) << dump(original);
  ASSERT_TRUE(has(original, "Купон 1.85 C УЧЕТОМ СКИДКИ 16.68")) << dump(original);

  ASSERT_EQ(run(65, service("\x01\x01")).code(), rc::kOk);  // half to even from now on
  ASSERT_TRUE(saveDiscount(Discount{3, Discount::kTypePercent, 1500, toCp866("Акция")}));
  ASSERT_EQ(copyOf(number).code(), rc::kOk);
  const Bytes copyBytes = printer.received();
  Lines copy = paper();
  const int mark = find(copy, "(КОПИЯ)");
  ASSERT_GE(mark, 0) << dump(copy);
  copy.erase(copy.begin() + mark);
  EXPECT_EQ(copy, original);
  testing_support::expectGoldenPaper("receipt_copy_settings_changed.txt", copyBytes,
                                     LineFormat::defaultPaperWidth());

  // The control tape reprints the item from the same record.
  ASSERT_EQ(tape().code(), rc::kOk);
  const Lines tapeLines = paper();
  EXPECT_TRUE(has(tapeLines, "12.35 x 1.5 = 18.53")) << dump(tapeLines);
  EXPECT_TRUE(has(tapeLines, "Купон 1.85 C УЧЕТОМ СКИДКИ 16.68")) << dump(tapeLines);
  rounding::setModeSource(nullptr);
}

TEST_F(Reports, EveryKindOfDocumentIsCopiedWithItsOwnBody) {
  fiscalize();
  openCycle();
  cashIn(10000);
  cashOut(2500);
  sale({item("Хлеб белый", 4590)}, 5000);
  closeCycle();
  make(24, "", {}, "");  // the archive is closed: copies are still made
  printed();
  struct Case {
    uint32_t number;
    std::vector<std::string> lines;  // in this order, after the head
  };
  const Case cases[] = {
      {1, {"Отчет о фискализации/перерегистрации", "(КОПИЯ)", "ФД 1 ОКТА-80-Ф 0012345678"}},
      {2, {"Открытие смены", "(КОПИЯ)", "ФД 2 ОКТА-80-Ф 0012345678"}},
      {3, {"Внесение", "(КОПИЯ)", "НАЛ. 100.00", "ФД 3 ОКТА-80-Ф 0012345678"}},
      {4, {"Выплата", "(КОПИЯ)", "НАЛ. 25.00", "ФД 4 ОКТА-80-Ф 0012345678"}},
      {5, {"ПРОДАЖА ЧЕК 1 СМЕНА 1", "(КОПИЯ)", "Хлеб белый", "ИТОГО 45.90", "ФД 5"}},
      {6, {"Z-Отчет", "(КОПИЯ)", "ИТОГИ СМЕНЫ", "ВНЕСЕНИЙ 1 НА 100.00", "ФД 6"}},
      {7,
       {"Отчет о закрытии архива", "(КОПИЯ)", "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ", "ГРОСС ИТОГИ",
        "ФД 7"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(copyOf(c.number).code(), rc::kOk) << c.number;
    const Lines lines = paper();
    ASSERT_FALSE(lines.empty()) << c.number;
    EXPECT_EQ(lines.front(), "ООО \"Ромашка\"") << c.number;
    EXPECT_EQ(lines.back(), "[cut]") << c.number;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "(КОПИЯ)"), 1) << c.number;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const int found = find(Lines(lines.begin() + at, lines.end()), line);
      ASSERT_GE(found, 0) << c.number << ": " << line << " in\n" << dump(lines);
      at += static_cast<size_t>(found);
    }
  }
}

// A document keeps the registration it was made under: its copy shows that
// registration's lines even after the device was registered again, and so
// does the copy of the earlier registration report itself.
TEST_F(Reports, ACopyShowsTheRegistrationTheDocumentWasMadeUnder) {
  const uint32_t first = fiscalize("ООО \"Ромашка\"", "770123456789");
  openCycle();
  const uint32_t receipt = sale({item("Хлеб белый", 4590)}, 4590);
  closeCycle();
  const uint32_t second = fiscalize("ИП Сидоров", "500100732259");
  printed();

  for (uint32_t number : {first, receipt}) {
    ASSERT_EQ(copyOf(number).code(), rc::kOk) << number;
    const Lines lines = paper();
    EXPECT_EQ(lines.front(), "ООО \"Ромашка\"") << number << "\n" << dump(lines);
    EXPECT_TRUE(has(lines, "ИНН 770123456789")) << number << "\n" << dump(lines);
    EXPECT_EQ(find(lines, "ИП Сидоров"), -1) << number;
  }
  ASSERT_EQ(copyOf(second).code(), rc::kOk);
  const Lines lines = paper();
  EXPECT_EQ(lines.front(), "ИП Сидоров") << dump(lines);
  EXPECT_TRUE(has(lines, "ИНН 500100732259")) << dump(lines);
  // A re-registration reports what happened since the one before it.
  EXPECT_TRUE(has(lines, "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ")) << dump(lines);
  EXPECT_TRUE(has(lines, "СМЕН 1")) << dump(lines);
}

// The counters since registration that a re-registration report shows were
// summed under the registration it replaces: their tax lines carry that
// registration's names on the preview, on the report and on its copy, even
// where the new registration renames a tax or has no such tax at all.
TEST_F(Reports, AReRegistrationNamesItsSumsTaxesAsTheReplacedRegistrationDid) {
  TaxEntry vat10;
  vat10.setKind(TaxEntry::kKindIncluded);
  vat10.setRate(1000);
  vat10.setName(toCp866("НДС 10%"));
  TaxEntry vat20;
  vat20.setKind(TaxEntry::kKindIncluded);
  vat20.setRate(2000);
  vat20.setName(toCp866("НДС 20%"));
  const std::vector<Bytes> registration{text(11048, "ООО \"Ромашка\""), text(11187, "Магазин №1"),
                                        text(11009, "г. Москва, ул. Тверская, 1")};
  const Bytes numbers = Bytes("770123456789") + "9999078900012345";
  std::vector<Bytes> both = registration;
  both.push_back(vat20.toTlv(0).encode());
  both.push_back(vat10.toTlv(1).encode());
  make(8, "", both, numbers);
  openCycle();
  sale({item("Хлеб белый", 4590), item("Молоко 3,2% 1 л", 4590, Decimal(1, 1), 2)}, 9180);
  closeCycle();
  printed();

  // Re-registered with tax 1 renamed and no tax 2.
  TaxEntry vat22 = vat20;
  vat22.setRate(2200);
  vat22.setName(toCp866("НДС 22%"));
  std::vector<Bytes> renamed = registration;
  renamed.push_back(vat22.toTlv(0).encode());
  board.advance(60);
  ASSERT_EQ(run(8, service()).code(), rc::kOk);
  for (const Bytes& e : renamed) ASSERT_EQ(run(7, e).code(), rc::kOk);
  ASSERT_EQ(run(32, numbers).code(), rc::kOk);
  const Lines preview = paper();
  const CoreApiResult closed = run(9, numbers);
  ASSERT_EQ(closed.code(), rc::kOk);
  const Lines original = paper();
  ASSERT_EQ(copyOf(le::getU32(closed.data(), 0)).code(), rc::kOk);
  const Lines copy = paper();

  for (const Lines* lines : {&preview, &original, &copy}) {
    EXPECT_TRUE(has(*lines, "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ")) << dump(*lines);
    EXPECT_TRUE(has(*lines, "НДС 20% 7.65")) << dump(*lines);
    EXPECT_TRUE(has(*lines, "НДС 10% 4.17")) << dump(*lines);
    EXPECT_FALSE(mentions(*lines, "НАЛОГ")) << dump(*lines);
    EXPECT_FALSE(mentions(*lines, "НДС 22%")) << dump(*lines);
  }
}

// An index entry that names a document other than a registration report as
// the registration it was made under cannot be printed truthfully.
TEST_F(Reports, ACopyWhoseRegistrationIsNotAFiscalizationIsRefused) {
  fiscalize();
  const uint32_t opened = openCycle();
  const uint32_t receipt = sale({item("Хлеб белый", 4590)}, 4590);
  closeCycle();
  fiscalize("ИП Сидоров", "500100732259");  // the receipt's registration is an earlier one
  printed();

  const std::string path = board.path(SdCard::archivePath());
  const uint64_t offset = archive_layout::kIndexOffset + DocDescriptor::kSize * (receipt - 1);
  Bytes bytes(DocDescriptor::kSize, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(in.good());
  }
  DocDescriptor entry;
  ASSERT_TRUE(entry.decode(bytes));
  ASSERT_EQ(entry.fdNumber, receipt);
  entry.regFdNumber = opened;
  entry.sealHeader();
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    const Bytes encoded = entry.encode();
    out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    ASSERT_TRUE(out.good());
  }
  EXPECT_EQ(copyOf(receipt).code(), rc::kArchiveUnusable);
  EXPECT_EQ(paper(), Lines{});
}

// ---- the control tape ------------------------------------------------------

class ControlTape : public Reports {
 protected:
  void SetUp() override {
    Reports::SetUp();
    // Documents 1 registration, 2 cycle open, 3 cash in, 4 and 5 sales
    // (the first with text lines, the second paid by card), 6 cash out.
    fiscalize();
    opened = openCycle();
    cashIn(100000);
    sale({textLine("Добро пожаловать!"), item("Хлеб белый", 4590),
          item("Молоко 3,2% 1 л", 8990, Decimal(1, 2)), textLine("Спасибо за покупку!")},
         30000);
    sale({item("Сыр", 45000)}, 0, 45000);
    cashOut(20000);
    printed();
  }
  uint32_t opened = 0;
};

TEST_F(ControlTape, PrintsTheCyclesTradeWithoutTheTextLines) {
  ASSERT_EQ(tape().code(), rc::kOk);
  const Bytes bytes = printed();
  const Lines lines = testing_support::paperLines(bytes);
  EXPECT_EQ(lines.front(), "ООО \"Ромашка\"");
  EXPECT_TRUE(has(lines, "КОНТРОЛЬНАЯ ЛЕНТА")) << dump(lines);
  EXPECT_TRUE(has(lines, "СМЕНА 1")) << dump(lines);
  EXPECT_TRUE(has(lines, "ИТОГИ СМЕНЫ")) << dump(lines);
  EXPECT_EQ(find(lines, "(ПРОДОЛЖЕНИЕ)"), -1);
  EXPECT_EQ(find(lines, "Добро пожаловать!"), -1);
  EXPECT_EQ(find(lines, "Спасибо за покупку!"), -1);
  // The documents in order, each once; the cycle open is not one of them.
  const int cashIn = find(lines, "Внесение ФД 3");
  const int first = find(lines, "ПРОДАЖА ЧЕК 1 ФД 4");
  const int second = find(lines, "ПРОДАЖА ЧЕК 2 ФД 5");
  const int cashOut = find(lines, "Выплата ФД 6");
  EXPECT_TRUE(cashIn >= 0 && cashIn < first && first < second && second < cashOut) << dump(lines);
  EXPECT_EQ(find(lines, "Открытие смены"), -1);
  EXPECT_EQ(lines.back(), "[cut]");
  testing_support::expectGoldenPaper("control_tape.txt", bytes, LineFormat::defaultPaperWidth());
}

TEST_F(ControlTape, AContinuationAtTheCycleOpenNumberIsTheWholeTape) {
  ASSERT_EQ(tape().code(), rc::kOk);
  const Lines whole = paper();
  ASSERT_EQ(tape(u32(opened)).code(), rc::kOk);
  EXPECT_EQ(paper(), whole);
  // Any other parameter length means the whole tape too.
  ASSERT_EQ(tape(Bytes(3, '\x05')).code(), rc::kOk);
  EXPECT_EQ(paper(), whole);
}

TEST_F(ControlTape, PaperOutAfterTheThirdDocumentIsResumedFromTheFourth) {
  ASSERT_EQ(tape().code(), rc::kOk);
  const int whole = printer.queries();
  printed();
  // After the separator that follows document 5 the tape prints the cash
  // out's head, totals and separator, then the number lines and the model
  // line: the paper runs out on that separator.
  std::vector<uint8_t> script(static_cast<size_t>(whole - 5 - 1), 0);
  script.push_back(kPaperOut);
  printer.answerSequence(script);
  const CoreApiResult stopped = tape();
  EXPECT_EQ(stopped.code(), rc::kPaperOut);
  EXPECT_EQ(stopped.data(), u32(5));
  printed();

  printer.answer(0);
  const CoreApiResult resumed = tape(u32(6));
  ASSERT_EQ(resumed.code(), rc::kOk);
  EXPECT_EQ(resumed.data(), "");
  const Lines lines = paper();
  EXPECT_TRUE(has(lines, "(ПРОДОЛЖЕНИЕ)")) << dump(lines);
  EXPECT_TRUE(has(lines, "Выплата ФД 6")) << dump(lines);
  for (const char* gone : {"СМЕНА 1", "ИТОГИ СМЕНЫ", "ФД 3", "ФД 4", "ФД 5"}) {
    EXPECT_FALSE(mentions(lines, gone)) << gone << "\n" << dump(lines);
  }
  EXPECT_EQ(lines.back(), "[cut]");
}

TEST_F(ControlTape, APrinterThatFailsAtTheHeadRepliesTheCodeAlone) {
  printer.answerSequence({0, kPaperOut});
  const CoreApiResult stopped = tape();
  EXPECT_EQ(stopped.code(), rc::kPaperOut);
  EXPECT_EQ(stopped.data(), "");
}

TEST_F(ControlTape, AFreshCycleHasNothingToPrint) {
  closeCycle();
  openCycle();
  printed();
  EXPECT_EQ(tape().code(), rc::kNotFound);
  EXPECT_EQ(paper(), Lines{});
}

// After the archive was closed and replaced by a new card, the last cycle
// the status knows was opened on the old card: the tape starts at the new
// archive's first document instead of asking it for numbers it never held.
TEST_F(ControlTape, OnANewCardTheTapeStartsAtTheArchivesFirstDocument) {
  closeCycle();          // 7
  make(24, "", {}, "");  // 8
  std::filesystem::remove(board.path(SdCard::archivePath()));
  restart();
  ASSERT_EQ(worker.archive()->baseNumber(), 8u);
  EXPECT_LT(FrStatus::cycleOpenDocNumber(), 8u);
  const uint32_t registered = fiscalize("ИП Сидоров", "500100732259");
  ASSERT_EQ(registered, 9u);
  printed();

  ASSERT_EQ(tape().code(), rc::kOk);
  const Lines lines = paper();
  EXPECT_EQ(lines.front(), "ИП Сидоров") << dump(lines);
  EXPECT_FALSE(mentions(lines, "ФД ")) << dump(lines);  // no trade in this archive yet
  EXPECT_EQ(lines.back(), "[cut]");
}

}  // namespace
