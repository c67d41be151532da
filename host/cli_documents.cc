// Commands that make fiscal documents: the fiscalization report (and its
// preliminary print), cycle open and close, receipts, cash in and out, the
// archive close report, cancelling the open document and asking for its
// state.
//
// Each command runs one document from open to close: it opens the document,
// adds its elements one by one, closes it and shows the close reply
// decoded (document number, fiscal sign, time, cycle, receipt number, total,
// change, cash in the drawer). A refusal is shown with its step and, for
// missing data, the tag the device asks for. When a step after the open is
// refused the command cancels the document it opened, so the device is
// never left with a half-made document nobody will finish.
//
// Amounts are typed in roubles ("123.45") and travel in kopecks; texts are
// typed in UTF-8 and travel in code page 866. Everything the user typed is
// checked before anything is sent, so a typo never opens a document.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/receipt_operation.h"
#include "config/tax_entry.h"
#include "encoding/cp866.h"
#include "encoding/tlv.h"
#include "host/cli.h"
#include "host/cli_fields.h"
#include "host/command_codes.h"
#include "host/link_names.h"
#include "host/receipt_input.h"
#include "platform/env.h"

namespace host {
namespace {

constexpr uint8_t kMissingData = 37;

// Registration elements the fiscalization report takes while it is open.
constexpr uint16_t kTagCashierName = 11021;
constexpr uint16_t kTagUserName = 11048;
constexpr uint16_t kTagPlace = 11187;
constexpr uint16_t kTagAddress = 11009;
constexpr size_t kMaxRegText = 255;
constexpr size_t kInnSize = 12;
constexpr size_t kFiscalNumberSize = 16;

// ---- what the device answers ----------------------------------------------

// What the device asks for when it answers 37.
const char* tagName(uint16_t tag) {
  switch (tag) {
    case kTagCashierName:
      return "cashier name";
    case 11018:
      return "INN";
    case 11037:
      return "fiscal number";
    case kTagUserName:
      return "user name";
    case kTagPlace:
      return "settlement place";
    case kTagAddress:
      return "settlement address";
    case TaxEntry::kTagFirst:
      return "tax entry";
    case 11031:
      return "cash amount";
    case 11081:
      return "cashless amount";
    case item_tags::kItem:
      return "item";
    default:
      return "element";
  }
}

const char* kindName(uint8_t kind) {
  switch (kind) {
    case 0:
      return "sale";
    case 1:
      return "purchase";
    case 2:
      return "sale-return";
    case 3:
      return "purchase-return";
    default:
      return "unnamed";
  }
}

// The common close reply (document number, fiscal sign, time) and what
// each kind appends: the cycle; then for a receipt its number, total and
// change, for a cash document the cash in the drawer.
bool decodeCloseReply(uint8_t openCommand, std::string_view d, Fields& f) {
  size_t expected = 12;
  if (openCommand == cmd::kOpenCycleOpen || openCommand == cmd::kOpenCycleClose) expected = 14;
  if (openCommand == cmd::kOpenCashIn || openCommand == cmd::kOpenCashOut) expected = 22;
  if (openCommand == cmd::kOpenReceipt) expected = 32;
  if (d.size() != expected) return false;
  f.number("document", le::getU32(d, 0));
  f.sign("fiscalSign", le::getU32(d, 4));
  f.time("dateTime", le::getU32(d, 8));
  if (expected == 12) return true;
  f.number("cycle", le::getU16(d, 12));
  if (expected == 22) {
    f.amount("cashInDrawer", le::get<int64_t>(d, 14));
  } else if (expected == 32) {
    f.number("receipt", le::getU16(d, 14));
    f.amount("total", le::get<int64_t>(d, 16));
    f.amount("change", le::get<int64_t>(d, 24));
  }
  return true;
}

// ---- what the user types ----------------------------------------------------

// A non-negative decimal number with at most maxDigits fraction digits, as
// mantissa and the number of fraction digits typed ("1.500" gives 1500, 3).
bool parseDecimal(std::string_view text, int maxDigits, int64_t& mantissa, int& digits) {
  constexpr int64_t kLimit = 900'000'000'000'000'000;
  mantissa = 0;
  digits = 0;
  size_t i = 0;
  size_t whole = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++whole) {
    if (mantissa > kLimit / 10) return false;
    mantissa = mantissa * 10 + (text[i] - '0');
  }
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      if (mantissa > kLimit / 10) return false;
      mantissa = mantissa * 10 + (text[i] - '0');
    }
    if (digits == 0) return false;
  }
  return whole > 0 && i == text.size() && digits <= maxDigits;
}

// Roubles with at most two decimals, in kopecks.
bool parseAmount(std::string_view text, int64_t& kopecks) {
  int digits = 0;
  if (!parseDecimal(text, 2, kopecks, digits)) return false;
  for (; digits < 2; ++digits) kopecks *= 10;
  return true;
}

// A text as the device prints it (code page 866, at most maxBytes bytes);
// false with the reason, naming a character the printer cannot show.
bool deviceText(std::string_view utf8, size_t maxBytes, Bytes& out, std::string& why) {
  if (!toPrintable(utf8, out, why)) return false;
  if (out.size() > maxBytes) {
    why =
        "\"" + std::string(utf8) + "\" is longer than " + std::to_string(maxBytes) + " characters";
    return false;
  }
  return true;
}

// The optional cashier name of every open: a length byte and the name.
Bytes openData(const std::optional<Bytes>& cashierName) {
  if (!cashierName) return {};
  return Bytes(1, static_cast<char>(cashierName->size())) + *cashierName;
}

// ---- one document over the line ---------------------------------------------

// Shows a refusal as "open: code 28 (document already open)", with the tag
// the device asks for on 37, and whether the document was cancelled.
void showRefusal(CliContext& ctx, const Reply& reply, uint8_t command, const std::string& what,
                 bool cancelled) {
  Fields f;
  f.number("command", command);
  f.text("step", what);
  std::string detail;
  if (reply.code == kMissingData && reply.data.size() == 2) {
    const uint16_t tag = le::getU16(reply.data, 0);
    f.number("missingTag", tag);
    f.text("missingTagName", tagName(tag));
    detail = ": tag " + std::to_string(tag) + " " + tagName(tag);
  } else if (!reply.data.empty()) {
    f.text("data", toHexLower(reply.data));
    detail = " data " + toHexLower(reply.data, ' ');
  }
  f.flag("cancelled", cancelled);
  if (ctx.json) {
    f.print(ctx, reply.code);
    return;
  }
  ctx.out << what << ": code " << unsigned(reply.code) << " (" << codeMeaning(reply.code) << ")"
          << detail << "\n";
  if (reply.code == 28) {
    ctx.out << "another document is open: doc-state shows it, cancel drops it\n";
  }
  if (cancelled) ctx.out << "the document was cancelled; nothing was stored\n";
}

// A document this command opens: its steps go out one by one; the first
// refusal is shown and ends it, and a document this command opened is
// cancelled then, so that the one answer says whether it is gone.
class Document {
 public:
  Document(CliContext& ctx, uint8_t openCommand) : ctx_(ctx), openCommand_(openCommand) {}

  // Opens the document; false when refused or unanswered (see status()).
  bool open(const Bytes& data) {
    const Bytes request = authPrefix(ctx_) + data;
    if (!send(openCommand_, request, "open")) return false;
    // The device refuses with the printer state it saw last and polls the
    // printer only once its checks have passed, so after paper was put in
    // it keeps answering 54 until something asks the printer. One poll of
    // the paper sensor (192) brings it up to date; when the printer answers
    // well, the open is tried once more.
    if ((last_.code == 53 || last_.code == 54) && printerReady()) {
      if (!send(openCommand_, request, "open")) return false;
    }
    if (!accepted(openCommand_, "open")) return false;
    opened_ = true;
    return true;
  }
  // Adds one element; what names it in a refusal ("item 2 (Хлеб)").
  bool add(const Tlv& element, const std::string& what) {
    return step(cmd::kAddDocumentData, element.encode(), what);
  }
  // Closes it and shows the decoded close reply.
  bool close(const Bytes& data) {
    if (!step(openCommand_ + 1, data, "close")) return false;
    opened_ = false;
    Fields f;
    if (!decodeCloseReply(openCommand_, last_.data, f)) {
      ctx_.err << "the device answered a close reply it should not: " << toHexLower(last_.data, ' ')
               << "\n";
      status_ = kExitLine;
      return false;
    }
    f.print(ctx_, 0);
    return true;
  }
  // One request inside the document; true when the device answered 0.
  bool step(uint8_t command, const Bytes& data, const std::string& what) {
    return send(command, data, what) && accepted(command, what);
  }
  // Drops the document this command opened, without a message.
  bool cancel() {
    Reply reply;
    opened_ = false;
    return ctx_.client.request(cmd::kCancelDocument, ctx_.id, {}, reply, ctx_.timeoutMs) &&
           reply.code == 0;
  }

  const Reply& lastReply() const { return last_; }
  int status() const { return status_; }

 private:
  // Sends a request; false (the line status) when no reply came.
  bool send(uint8_t command, const Bytes& data, const std::string& what) {
    if (!openLine(ctx_)) {
      status_ = kExitLine;
      return false;
    }
    if (ctx_.client.request(command, ctx_.id, data, last_, ctx_.timeoutMs)) {
      noteReply(ctx_, last_);
      return true;
    }
    ctx_.err << what << ": no reply from the device\n";
    status_ = kExitLine;
    return false;
  }
  // True for code 0; otherwise shows the refusal, after cancelling a
  // document this command opened.
  bool accepted(uint8_t command, const std::string& what) {
    if (last_.code == 0) return true;
    status_ = exitStatus(last_);
    showRefusal(ctx_, last_, command, what, opened_ && cancel());
    return false;
  }
  bool printerReady() {
    Reply reply;
    return ctx_.client.request(cmd::kPrinterStatus, ctx_.id, {}, reply, ctx_.timeoutMs) &&
           reply.code == 0;
  }

  CliContext& ctx_;
  uint8_t openCommand_;
  bool opened_ = false;
  int status_ = 0;
  Reply last_;
};

// Options shared by every document command.
struct Common {
  std::optional<Bytes> cashierName;
};

// Takes "--cashier-name NAME" at args[i]; false when it is not that option.
// why is set when the option is there but its value is not usable.
bool commonOption(const std::vector<std::string>& args, size_t& i, Common& c, std::string& why) {
  if (args[i] != "--cashier-name" || i + 1 >= args.size()) return false;
  Bytes name;
  if (!deviceText(args[++i], 255, name, why)) return true;
  if (name.empty()) why = "--cashier-name: give a name";
  c.cashierName = name;
  return true;
}

// "unknown argument --x", or "no value after --cash" for an option that
// takes one and came last.
std::string argumentProblem(const std::string& arg, std::initializer_list<const char*> withValue) {
  for (const char* option : withValue) {
    if (arg == option) return "no value after " + arg;
  }
  return "unknown argument " + arg;
}

// ---- documents without data: cycle open and close, archive close, cash ----

int usageError(CliContext& ctx, const std::string& command, const std::string& text) {
  ctx.err << command << ": " << text << "\n";
  return 2;
}

// Opens and at once closes a document whose close data is given.
int simpleDocument(CliContext& ctx, uint8_t openCommand, const Common& c, const Bytes& closeData) {
  Document doc(ctx, openCommand);
  if (!doc.open(openData(c.cashierName)) || !doc.close(closeData)) return doc.status();
  return 0;
}

// "[--cashier-name NAME]" and nothing else.
bool onlyCommon(CliContext& ctx, const std::string& command, const std::vector<std::string>& args,
                Common& c, std::vector<std::string>* rest = nullptr) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string why;
    if (commonOption(args, i, c, why)) {
      if (!why.empty()) {
        usageError(ctx, command, why);
        return false;
      }
    } else if (rest && args[i].rfind("--", 0) != 0) {
      rest->push_back(args[i]);
    } else {
      usageError(ctx, command, "unknown argument " + args[i]);
      return false;
    }
  }
  return true;
}

int cycleOpen(CliContext& ctx, const std::vector<std::string>& args) {
  Common c;
  if (!onlyCommon(ctx, "cycle-open", args, c)) return 2;
  return simpleDocument(ctx, cmd::kOpenCycleOpen, c, {});
}

int cycleClose(CliContext& ctx, const std::vector<std::string>& args) {
  Common c;
  if (!onlyCommon(ctx, "cycle-close", args, c)) return 2;
  return simpleDocument(ctx, cmd::kOpenCycleClose, c, {});
}

int archiveClose(CliContext& ctx, const std::vector<std::string>& args) {
  Common c;
  bool confirmed = false;
  std::vector<std::string> others;
  for (const auto& a : args) {
    if (a == "--yes") {
      confirmed = true;
    } else {
      others.push_back(a);
    }
  }
  if (!onlyCommon(ctx, "archive-close", others, c)) return 2;
  if (!confirmed) {
    return usageError(ctx, "archive-close",
                      "this closes the fiscal archive for good (no document can be made after "
                      "it); add --yes to go on");
  }
  return simpleDocument(ctx, cmd::kOpenArchiveClose, c, {});
}

int cashDocument(CliContext& ctx, const std::vector<std::string>& args, uint8_t openCommand,
                 const char* command) {
  Common c;
  std::vector<std::string> rest;
  if (!onlyCommon(ctx, command, args, c, &rest)) return 2;
  int64_t kopecks = 0;
  if (rest.size() != 1 || !parseAmount(rest[0], kopecks) || kopecks == 0) {
    return usageError(ctx, command, "give the amount in roubles, e.g. 500 or 123.45");
  }
  Bytes closeData;
  le::put<int64_t>(closeData, kopecks);
  return simpleDocument(ctx, openCommand, c, closeData);
}

int cashIn(CliContext& ctx, const std::vector<std::string>& args) {
  return cashDocument(ctx, args, cmd::kOpenCashIn, "cash-in");
}

int cashOut(CliContext& ctx, const std::vector<std::string>& args) {
  return cashDocument(ctx, args, cmd::kOpenCashOut, "cash-out");
}

// ---- fiscalization ------------------------------------------------------------

constexpr const char* kFiscalizeUsage =
    "fiscalize: --fiscal-number DIGITS --inn DIGITS --user TEXT --place TEXT\n"
    "           --address TEXT --tax N:KIND:RATE:NAME [--tax ...] [--cashier-name NAME]\n"
    "           [--preview]\n"
    "  N is the tax number 1 to 5; KIND included (or 1: the tax is part of the price),\n"
    "  added (or 2: added to the price) or whole (or 0: the whole amount is the tax);\n"
    "  RATE in percent, e.g. 20 or 10.5; NAME as printed, e.g. \"НДС 20%\".\n"
    "  --preview prints the preliminary report and registers nothing.\n";

// "N:KIND:RATE:NAME" as the tax entry's container.
bool parseTax(const std::string& option, Tlv& out, std::string& why) {
  why = "--tax " + option + ": give N:KIND:RATE:NAME, e.g. 1:included:20:НДС 20%";
  const size_t a = option.find(':');
  const size_t b = a == std::string::npos ? a : option.find(':', a + 1);
  const size_t c = b == std::string::npos ? b : option.find(':', b + 1);
  if (c == std::string::npos) return false;
  uint64_t number = 0;
  if (!parseNumber(std::string_view(option).substr(0, a), 1, TaxEntry::kEntries, number)) {
    return false;
  }
  const std::string kindText = option.substr(a + 1, b - a - 1);
  uint8_t kind = 0;
  if (kindText == "whole" || kindText == "0") {
    kind = TaxEntry::kKindAmount;
  } else if (kindText == "included" || kindText == "1") {
    kind = TaxEntry::kKindIncluded;
  } else if (kindText == "added" || kindText == "2") {
    kind = TaxEntry::kKindAdded;
  } else {
    return false;
  }
  int64_t rate = 0;
  if (!parseAmount(std::string_view(option).substr(b + 1, c - b - 1), rate) ||
      rate > TaxEntry::kMaxRate) {
    why = "--tax " + option + ": the rate is a percentage below 100 with at most two decimals";
    return false;
  }
  Bytes name;
  if (!deviceText(option.substr(c + 1), TaxEntry::kNameSize, name, why)) {
    why = "--tax " + option + ": " + why;
    return false;
  }
  if (name.empty()) return false;
  TaxEntry entry;
  entry.setKind(kind);
  entry.setRate(static_cast<uint16_t>(rate));
  entry.setName(name);
  out = entry.toTlv(number - 1);
  return true;
}

// Digits only, from minSize to maxSize of them, padded with NULs to width.
bool registrationNumber(const std::string& text, size_t minSize, size_t maxSize, size_t width,
                        Bytes& out) {
  if (text.size() < minSize || text.size() > maxSize ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out = text + Bytes(width - text.size(), '\0');
  return true;
}

int fiscalize(CliContext& ctx, const std::vector<std::string>& args) {
  Common c;
  bool preview = false;
  std::optional<Bytes> inn, fiscalNumber;
  std::vector<std::pair<Tlv, std::string>> elements;  // with what names them
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    std::string why;
    Bytes text;
    if (commonOption(args, i, c, why)) {
      if (!why.empty()) return usageError(ctx, "fiscalize", why);
    } else if (a == "--help") {
      ctx.out << kFiscalizeUsage;
      return 0;
    } else if (a == "--preview") {
      preview = true;
    } else if (a == "--inn" && hasValue) {
      Bytes value;
      if (!registrationNumber(args[++i], 10, kInnSize, kInnSize, value)) {
        return usageError(ctx, "fiscalize", "--inn: give the INN, 10 or 12 digits");
      }
      inn = value;
    } else if (a == "--fiscal-number" && hasValue) {
      Bytes value;
      if (!registrationNumber(args[++i], 10, kFiscalNumberSize, kFiscalNumberSize, value)) {
        return usageError(ctx, "fiscalize", "--fiscal-number: give 10 to 16 digits");
      }
      fiscalNumber = value;
    } else if ((a == "--user" || a == "--place" || a == "--address") && hasValue) {
      if (!deviceText(args[++i], kMaxRegText, text, why)) {
        return usageError(ctx, "fiscalize", a + ": " + why);
      }
      if (text.empty()) return usageError(ctx, "fiscalize", a + ": give a text");
      const uint16_t tag = a == "--user" ? kTagUserName : a == "--place" ? kTagPlace : kTagAddress;
      elements.push_back({Tlv(tag, std::string_view(text)), a.substr(2)});
    } else if (a == "--tax" && hasValue) {
      Tlv tax;
      if (!parseTax(args[++i], tax, why)) return usageError(ctx, "fiscalize", why);
      elements.push_back({tax, "tax " + std::to_string(tax.tag() - TaxEntry::kTagFirst + 1)});
    } else {
      return usageError(ctx, "fiscalize",
                        argumentProblem(a, {"--inn", "--fiscal-number", "--user", "--place",
                                            "--address", "--tax", "--cashier-name"}) +
                            " (fiscalize --help tells what it takes)");
    }
  }
  // The INN and the fiscal number travel in the close data; without either
  // the close data is empty and the device names the one it misses.
  Bytes closeData;
  if (inn || fiscalNumber) {
    closeData =
        inn.value_or(Bytes(kInnSize, '\0')) + fiscalNumber.value_or(Bytes(kFiscalNumberSize, '\0'));
  }

  Document doc(ctx, cmd::kOpenFiscalization);
  if (!doc.open(openData(c.cashierName))) return doc.status();
  for (const auto& [element, what] : elements) {
    if (!doc.add(element, what)) return doc.status();
  }
  if (!preview) return doc.close(closeData) ? 0 : doc.status();
  // The preliminary report is printed from a copy; the report itself is
  // then dropped, so a preview never registers anything.
  if (!doc.step(cmd::kPreliminaryPrint, closeData, "preliminary print")) return doc.status();
  const bool cancelled = doc.cancel();
  if (ctx.json) {
    Fields f;
    f.flag("preview", true);
    f.flag("cancelled", cancelled);
    f.print(ctx, 0);
  } else {
    ctx.out << "preliminary report printed; nothing was registered\n";
  }
  return 0;
}

// ---- receipts --------------------------------------------------------------------

constexpr const char* kReceiptUsage =
    "receipt: [--kind sale|purchase|sale-return|purchase-return|N]\n"
    "         --item \"NAME;PRICE[;QUANTITY][;KEY=VALUE...]\" | --items FILE | --text TEXT ...\n"
    "         [--cash AMOUNT] [--card AMOUNT|total] [--cashier-name NAME]\n"
    "  KEY is section, tax (default 1), discount (a number of the discount table),\n"
    "  discount-sum (roubles), code, unit or note; write \\; for a ';' in a text.\n"
    "  FILE is a JSON array of items ({\"name\": \"Хлеб\", \"price\": \"45.90\",\n"
    "  \"quantity\": \"2\", ...} with the same keys, discountSum for discount-sum)\n"
    "  and text lines ({\"text\": \"...\"}). Items and texts print in the order given.\n"
    "  Without --cash and --card the total is paid in cash exactly; --card total\n"
    "  pays by card whatever --cash leaves of the total.\n";

// An item's fields as typed; checked and encoded by itemElement.
struct ItemFields {
  std::string name, price, quantity = "1", code, unit, note, discountSum;
  std::string section, tax = "1", discount;
};

// Sets one KEY=VALUE of an item; false for an unknown key.
bool setItemField(ItemFields& item, const std::string& key, const std::string& value) {
  if (key == "section") {
    item.section = value;
  } else if (key == "tax") {
    item.tax = value;
  } else if (key == "discount") {
    item.discount = value;
  } else if (key == "discount-sum" || key == "discountSum") {
    item.discountSum = value;
  } else if (key == "code") {
    item.code = value;
  } else if (key == "unit") {
    item.unit = value;
  } else if (key == "note") {
    item.note = value;
  } else if (key == "quantity") {
    item.quantity = value;
  } else if (key == "price") {
    item.price = value;
  } else if (key == "name") {
    item.name = value;
  } else {
    return false;
  }
  return true;
}

// The item's container (tag 11059) with its nested elements.
bool itemElement(const ItemFields& item, Tlv& out, std::string& why) {
  TlvList nested;
  Bytes text;
  if (item.name.empty()) {
    why = "the item has no name";
    return false;
  }
  if (!deviceText(item.name, ReceiptOperation::kMaxCode, text, why)) return false;
  nested.add(Tlv(item_tags::kName, std::string_view(text)));
  int64_t price = 0;
  if (!parseAmount(item.price, price)) {
    why = "price \"" + item.price + "\": give roubles with at most two decimals, e.g. 45.90";
    return false;
  }
  nested.add(Tlv(item_tags::kPrice, static_cast<uint64_t>(price)));
  int64_t quantity = 0;
  int digits = 0;
  if (!parseDecimal(item.quantity, ReceiptOperation::kMaxQuantityDigits, quantity, digits) ||
      quantity == 0) {
    why = "quantity \"" + item.quantity + "\": give a number above 0 with at most " +
          std::to_string(ReceiptOperation::kMaxQuantityDigits) + " decimals, e.g. 2 or 0.35";
    return false;
  }
  Decimal q(1, quantity);
  q.setDigits(digits);
  nested.add(Tlv(item_tags::kQuantity, q));
  uint64_t number = 0;
  if (!item.section.empty()) {
    if (!parseNumber(item.section, 1, 20, number)) {
      why = "section \"" + item.section + "\": give a section number, 1 to 20";
      return false;
    }
    nested.add(Tlv(item_tags::kSectionNumber, static_cast<uint8_t>(number)));
  }
  if (!parseNumber(item.tax, 1, ReceiptOperation::kMaxTaxNumber, number)) {
    why = "tax \"" + item.tax + "\": give a tax number, 1 to 5";
    return false;
  }
  nested.add(Tlv(item_tags::kTaxNumber, static_cast<uint8_t>(number)));
  if (!item.discount.empty()) {
    if (!parseNumber(item.discount, 1, 20, number)) {
      why = "discount \"" + item.discount + "\": give a discount number, 1 to 20";
      return false;
    }
    nested.add(Tlv(item_tags::kDiscountNumber, static_cast<uint8_t>(number)));
  }
  if (!item.discountSum.empty()) {
    int64_t sum = 0;
    if (!parseAmount(item.discountSum, sum)) {
      why = "discount-sum \"" + item.discountSum + "\": give roubles, e.g. 10.00";
      return false;
    }
    nested.add(Tlv(item_tags::kDiscountSum, static_cast<uint64_t>(sum)));
  }
  const std::pair<uint16_t, const std::string*> texts[] = {{item_tags::kCode, &item.code},
                                                           {item_tags::kUnit, &item.unit},
                                                           {item_tags::kNote, &item.note}};
  for (const auto& [tag, value] : texts) {
    if (value->empty()) continue;
    const size_t max = tag == item_tags::kCode   ? ReceiptOperation::kMaxCode
                       : tag == item_tags::kUnit ? ReceiptOperation::kMaxUnit
                                                 : ReceiptOperation::kMaxNote;
    if (!deviceText(*value, max, text, why)) return false;
    nested.add(Tlv(tag, std::string_view(text)));
  }
  out = Tlv(item_tags::kItem, nested);
  return true;
}

// "NAME;PRICE[;QUANTITY][;KEY=VALUE...]", with "\;" for a ';' in a text.
bool parseItemOption(const std::string& option, ItemFields& item, std::string& why) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < option.size(); ++i) {
    if (option[i] == '\\' && i + 1 < option.size() && option[i + 1] == ';') {
      parts.back() += ';';
      ++i;
    } else if (option[i] == ';') {
      parts.emplace_back();
    } else {
      parts.back() += option[i];
    }
  }
  if (parts.size() < 2) {
    why = "--item \"" + option + "\": give at least NAME;PRICE";
    return false;
  }
  item.name = parts[0];
  item.price = parts[1];
  for (size_t i = 2; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    if (eq == std::string::npos && i == 2) {
      item.quantity = parts[i];
    } else if (eq == std::string::npos ||
               !setItemField(item, parts[i].substr(0, eq), parts[i].substr(eq + 1))) {
      why = "--item \"" + option + "\": \"" + parts[i] +
            "\" is not a quantity or one of section=, tax=, discount=, discount-sum=, code=, "
            "unit=, note=";
      return false;
    }
  }
  return true;
}

// A JSON number or string as the decimal text the parsers read. Numbers
// keep at most 7 decimals, the most a quantity may have.
bool jsonDecimalText(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
  } else if (value.is_number_unsigned() || value.is_number_integer()) {
    out = value.dump();
  } else if (value.is_number_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.7f", value.get<double>());
    out = buf;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  } else {
    return false;
  }
  return true;
}

// The items and text lines of a JSON array, in its order; each entry is
// named in a problem as where + " entry N".
bool elementsFromJson(const nlohmann::json& doc, const std::string& where,
                      std::vector<ReceiptElement>& out, size_t& items, size_t& texts,
                      std::string& why) {
  if (!doc.is_array()) {
    why = where + ": not a JSON array of items and text lines";
    return false;
  }
  for (size_t n = 0; n < doc.size(); ++n) {
    const nlohmann::json& entry = doc[n];
    const std::string at = where + ": entry " + std::to_string(n + 1);
    if (!entry.is_object()) {
      why = at + ": not an object";
      return false;
    }
    if (entry.contains("text")) {
      Bytes text;
      if (entry.size() != 1 || !entry["text"].is_string()) {
        why = at + ": a text line is {\"text\": \"...\"}";
        return false;
      }
      if (!deviceText(entry["text"].get<std::string>(), ReceiptTextLine::kMaxText, text, why)) {
        why = at + ": " + why;
        return false;
      }
      out.push_back(
          {Tlv(text_line_tags::kText, std::string_view(text)), "text " + std::to_string(++texts)});
      continue;
    }
    ItemFields item;
    for (const auto& [key, value] : entry.items()) {
      std::string text;
      const bool number = key == "price" || key == "quantity" || key == "discountSum" ||
                          key == "section" || key == "tax" || key == "discount";
      if (number ? !jsonDecimalText(value, text) : !value.is_string()) {
        why = at + ": \"" + key + "\" must be " + (number ? "a number" : "a text");
        return false;
      }
      if (!number) text = value.get<std::string>();
      if (key == "discount-sum" || !setItemField(item, key, text)) {
        why = at + ": unknown key \"" + key + "\"";
        return false;
      }
    }
    Tlv element;
    if (!itemElement(item, element, why)) {
      why = at + ": " + why;
      return false;
    }
    out.push_back({element, "item " + std::to_string(++items) + " (" + item.name + ")"});
  }
  return true;
}

// The items and text lines of a JSON file, in file order.
bool elementsFromFile(const std::string& path, std::vector<ReceiptElement>& out, size_t& items,
                      size_t& texts, std::string& why) {
  std::ifstream in(path);
  if (!in) {
    why = path + ": cannot be read";
    return false;
  }
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) {
    why = path + ": not a JSON array of items and text lines";
    return false;
  }
  return elementsFromJson(doc, path, out, items, texts, why);
}

bool receiptKind(const std::string& text, uint8_t& kind) {
  for (uint8_t k = 0; k < 4; ++k) {
    if (text == kindName(k)) {
      kind = k;
      return true;
    }
  }
  uint64_t n = 0;
  if (!parseNumber(text, 0, 14, n)) return false;
  kind = static_cast<uint8_t>(n);
  return true;
}

int receipt(CliContext& ctx, const std::vector<std::string>& args) {
  Common c;
  uint8_t kind = 0;
  std::vector<ReceiptElement> elements;
  size_t items = 0, texts = 0;
  int64_t cash = 0, card = 0;
  bool cardTotal = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    std::string why;
    if (commonOption(args, i, c, why)) {
      if (!why.empty()) return usageError(ctx, "receipt", why);
    } else if (a == "--help") {
      ctx.out << kReceiptUsage;
      return 0;
    } else if (a == "--kind" && hasValue) {
      if (!receiptKind(args[++i], kind)) {
        return usageError(ctx, "receipt",
                          "--kind: sale, purchase, sale-return, purchase-return or 0 to 14");
      }
    } else if (a == "--item" && hasValue) {
      ItemFields item;
      Tlv element;
      if (!parseItemOption(args[++i], item, why)) return usageError(ctx, "receipt", why);
      if (!itemElement(item, element, why)) {
        return usageError(ctx, "receipt", "--item \"" + args[i] + "\": " + why);
      }
      elements.push_back({element, "item " + std::to_string(++items) + " (" + item.name + ")"});
    } else if (a == "--items" && hasValue) {
      if (!elementsFromFile(args[++i], elements, items, texts, why)) {
        return usageError(ctx, "receipt", why);
      }
    } else if (a == "--text" && hasValue) {
      Bytes text;
      if (!deviceText(args[++i], ReceiptTextLine::kMaxText, text, why)) {
        return usageError(ctx, "receipt", "--text: " + why);
      }
      elements.push_back(
          {Tlv(text_line_tags::kText, std::string_view(text)), "text " + std::to_string(++texts)});
    } else if (a == "--cash" && hasValue) {
      if (!parseAmount(args[++i], cash)) {
        return usageError(ctx, "receipt", "--cash: give roubles, e.g. 200 or 123.45");
      }
    } else if (a == "--card" && hasValue) {
      cardTotal = args[++i] == "total";
      if (!cardTotal && !parseAmount(args[i], card)) {
        return usageError(ctx, "receipt", "--card: give roubles, e.g. 123.45, or total");
      }
    } else {
      return usageError(ctx, "receipt",
                        argumentProblem(a, {"--kind", "--item", "--items", "--text", "--cash",
                                            "--card", "--cashier-name"}) +
                            " (receipt --help tells what it takes)");
    }
  }
  if (items == 0) return usageError(ctx, "receipt", "give at least one --item or --items FILE");

  Document doc(ctx, cmd::kOpenReceipt);
  if (!doc.open(Bytes(1, static_cast<char>(kind)) + openData(c.cashierName))) {
    return doc.status();
  }
  for (const auto& e : elements) {
    if (!doc.add(e.tlv, e.what)) return doc.status();
  }
  if (cardTotal) {
    // The total as the device summed it (discounts and rounding included).
    if (!doc.step(cmd::kDocumentState, {}, "state")) return doc.status();
    const Bytes& state = doc.lastReply().data;
    if (state.size() != 14) {
      doc.cancel();
      ctx.err << "the device answered a receipt state it should not: " << toHexLower(state, ' ')
              << "; the receipt was cancelled\n";
      return kExitLine;
    }
    const int64_t total = le::get<int64_t>(state, 6);
    card = total > cash ? total - cash : 0;
  }
  Bytes closeData;
  le::put<int64_t>(closeData, cash);
  le::put<int64_t>(closeData, card);
  return doc.close(closeData) ? 0 : doc.status();
}

// ---- the open document -------------------------------------------------------

int cancel(CliContext& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return usageError(ctx, "cancel", "takes no arguments");
  Reply reply;
  if (!exchange(ctx, cmd::kCancelDocument, {}, reply)) return kExitLine;
  if (reply.code != 0) {
    showRefusal(ctx, reply, cmd::kCancelDocument, "cancel", false);
    return exitStatus(reply);
  }
  Fields f;
  f.flag("cancelled", true);
  if (ctx.json) {
    f.print(ctx, 0);
  } else {
    ctx.out << "the open document was cancelled\n";
  }
  return 0;
}

int docState(CliContext& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return usageError(ctx, "doc-state", "takes no arguments");
  Reply reply;
  if (!exchange(ctx, cmd::kDocumentState, {}, reply)) return kExitLine;
  if (reply.code == 29) {
    Fields f;
    f.flag("open", false);
    if (ctx.json) {
      f.print(ctx, reply.code);
    } else {
      ctx.out << "no document is open\n";
    }
    return exitStatus(reply);
  }
  const std::string_view d = reply.data;
  if (reply.code != 0 || d.empty() || (d[0] == 3 ? d.size() != 14 : d.size() != 1)) {
    printReply(ctx, reply);
    return reply.code == 0 ? kExitLine : exitStatus(reply);
  }
  Fields f;
  const auto type = static_cast<uint8_t>(d[0]);
  f.flag("open", true);
  f.named("type", type, documentTypeName(type));
  if (type == 3) {
    f.named("kind", static_cast<uint8_t>(d[1]), kindName(static_cast<uint8_t>(d[1])));
    f.number("receipt", le::getU16(d, 2));
    f.number("items", le::getU16(d, 4));
    f.amount("total", le::get<int64_t>(d, 6));
  }
  f.print(ctx, 0);
  return 0;
}

}  // namespace

bool receiptElements(const nlohmann::json& items, const std::string& where,
                     std::vector<ReceiptElement>& out, std::string& why) {
  size_t itemCount = 0, texts = 0;
  if (!elementsFromJson(items, where, out, itemCount, texts, why)) return false;
  if (itemCount == 0) {
    why = where + ": give at least one item";
    return false;
  }
  return true;
}

bool roublesText(std::string_view text, int64_t& kopecks) {
  return parseAmount(text, kopecks);
}

bool roublesJson(const nlohmann::json& value, int64_t& kopecks) {
  std::string text;
  return jsonDecimalText(value, text) && parseAmount(text, kopecks);
}

bool cashierNameText(std::string_view utf8, Bytes& out, std::string& why) {
  if (!deviceText(utf8, 255, out, why)) return false;
  if (out.empty()) why = "give a name";
  return !out.empty();
}

const std::vector<CliCommand>& documentCommands() {
  static const std::vector<CliCommand> commands = {
      {"fiscalize", "--fiscal-number N --inn N ...",
       "register the device: registration fields, --tax N:KIND:RATE:NAME, --preview (8, 7, 9)",
       true, ownArguments(fiscalize, true)},
      {"cycle-open", "", "open the next cycle (17, 18)", true, ownArguments(cycleOpen)},
      {"cycle-close", "", "close the cycle and print the Z-report (19, 20)", true,
       ownArguments(cycleClose)},
      {"receipt", "[--kind K] --item ITEM ...",
       "a receipt: items, texts, --cash, --card (21, 7, 22); see receipt --help", true,
       ownArguments(receipt, true)},
      {"cash-in", "AMOUNT", "put cash into the drawer (162, 163)", true, ownArguments(cashIn)},
      {"cash-out", "AMOUNT", "take cash out of the drawer (164, 165)", true, ownArguments(cashOut)},
      {"archive-close", "--yes", "close the fiscal archive for good (24, 25)", true,
       ownArguments(archiveClose)},
      {"cancel", "", "drop the open document without storing it (6)", false, ownArguments(cancel)},
      {"doc-state", "", "type of the open document; a receipt's items and total (176)", false,
       ownArguments(docState)},
  };
  return commands;
}

}  // namespace host
