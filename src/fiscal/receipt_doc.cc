/*
 * Builds a receipt: open takes its kind and number, addData takes items and free text lines while
 * keeping the record size and the per-tax and per-section sums, and close checks the payment
 * against the total. Tax entries, sections and discounts are loaded once per receipt, keyed by
 * number, and items refer to those shared records. The stored form is the common part plus receipt
 * fields (storedTlv), followed by separate pieces (taxes, sections, then one per item) that
 * setStoredTag reads back in that order. The finished receipt adds itself to cycle, gross and
 * section counters and prints its header, footer and tape lines.
 */
#include "fiscal/receipt_doc.h"

#include <algorithm>
#include <string>

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "platform/env.h"
#include "platform/log.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace {

// The raw mantissa reinterpreted as unsigned, for stored elements and counters; a value in kopecks
// gives its count of kopecks.
uint64_t bits(Decimal value) {
  return static_cast<uint64_t>(value.mantissa());
}

// The program's money unit: an integer count of kopecks with scale 100, so 1500 is 15.00.
Decimal kopecks(int64_t value) {
  return Decimal(100, value);
}

// The change line: the size of the total line in the item font.
LineFormat changeFormat() {
  LineFormat format;
  format.setFontSelector(1);
  format.setAttributes(LineFormat::kLeft | LineFormat::kDouble);
  return format;
}

// Records ordered by number, each copied into a record of its own.
template <typename Record>
std::map<uint8_t, std::shared_ptr<Record>> deepCopy(
    const std::map<uint8_t, std::shared_ptr<Record>>& records,
    std::map<const Record*, std::shared_ptr<const Record>>& moved) {
  // Besides the copies, moved maps each old record's address to its new copy, so item references
  // can be moved over afterwards.
  std::map<uint8_t, std::shared_ptr<Record>> out;
  for (const auto& [number, record] : records) {
    auto copy = std::make_shared<Record>(*record);
    moved[record.get()] = copy;
    out.emplace(number, std::move(copy));
  }
  return out;
}

// The reference of an item moved to the copied record it named.
template <typename Record>
void repoint(std::shared_ptr<const Record>& reference,
             const std::map<const Record*, std::shared_ptr<const Record>>& moved) {
  // Null references stay null, and a reference to a record absent from the map keeps pointing
  // where it did.
  if (!reference) return;
  const auto it = moved.find(reference.get());
  if (it != moved.end()) reference = it->second;
}

}  // namespace

ReceiptDoc::ReceiptDoc(const std::shared_ptr<const ModelData>& model,
                       const std::shared_ptr<const RegData>& reg, const Cashier& cashier)
    : BaseWorkDocument(doc_type::kReceipt, model, reg, cashier) {}

// ---- lifecycle --------------------------------------------------------------

bool ReceiptDoc::isComplete() const {
  // Besides what the common part requires, a receipt needs a nonzero number, which open or a
  // stored number element sets.
  return BaseWorkDocument::isComplete() && number_ != 0;
}

std::shared_ptr<BaseDocument> ReceiptDoc::clone() const {
  return copyTo(std::make_shared<ReceiptDoc>(nullptr, nullptr, Cashier{}));
}

std::shared_ptr<BaseDocument> ReceiptDoc::copyTo(std::shared_ptr<BaseDocument> other) const {
  std::shared_ptr<BaseDocument> out = BaseWorkDocument::copyTo(other);
  auto* copy = dynamic_cast<ReceiptDoc*>(out.get());
  // Copying onto itself or onto a document of another type copies only the common part.
  if (copy == nullptr || copy == this || copy->type() != type()) return out;
  copy->kind_ = kind_;
  copy->number_ = number_;
  copy->total_ = total_;
  copy->cash_ = cash_;
  copy->cashless_ = cashless_;
  copy->change_ = change_;
  copy->textLines_ = textLines_;
  copy->storedSize_ = storedSize_;
  copy->taxSums_ = taxSums_;
  copy->sectionSums_ = sectionSums_;
  // The copy's piece cursor starts fresh rather than mid-iteration.
  copy->pieceCursor_ = -1;
  // The copy owns records of its own, and its items refer to those: it
  // stays whole when this receipt is dropped.
  std::map<const Section*, std::shared_ptr<const Section>> sections;
  std::map<const TaxEntry*, std::shared_ptr<const TaxEntry>> taxes;
  std::map<const Discount*, std::shared_ptr<const Discount>> discounts;
  copy->sections_ = deepCopy(sections_, sections);
  copy->taxes_ = deepCopy(taxes_, taxes);
  copy->discounts_ = deepCopy(discounts_, discounts);
  // Items are copied first still pointing at this receipt's records, then each reference is moved
  // to the copy's record of the same number.
  copy->items_ = items_;
  for (ReceiptOperation& item : copy->items_) {
    repoint(item.section, sections);
    repoint(item.tax, taxes);
    repoint(item.discount, discounts);
  }
  return out;
}

uint32_t ReceiptDoc::open(std::string_view openData) {
  // The first open byte is the receipt kind; the rest goes to the common open.
  if (openData.empty()) return rc::kBadReceiptKind;
  kind_ = static_cast<uint8_t>(openData[0]);
  if (kind_ > receipt_kind::kLast) return rc::kBadReceiptKind;
  cycleNumber = FrStatus::cycleNumber();
  const uint32_t result = BaseWorkDocument::open(openData.substr(1));
  // The name cannot change once the receipt is open, so the common part
  // keeps this size.
  if (result == rc::kOk) storedSize_ = static_cast<uint32_t>(BaseWorkDocument::storedTlv().size());
  // Sale and purchase need the sales right, both returns the returns right; any other kind within
  // range needs neither.
  uint16_t right = 0;
  if (kind_ == receipt_kind::kSale || kind_ == receipt_kind::kPurchase) {
    right = Cashier::kRightSales;
  } else if (kind_ == receipt_kind::kSaleReturn || kind_ == receipt_kind::kPurchaseReturn) {
    right = Cashier::kRightReturns;
  }
  if (right != 0 && !cashier().hasRights(right)) return rc::kNoRights;
  // The number follows the cycle's receipt count, so the first receipt of a cycle is number 1.
  number_ = static_cast<uint16_t>(FrStatus::cycleReceipts() + 1);
  return result;
}

uint32_t ReceiptDoc::addData(const Tlv& element, Bytes& text) {
  text.clear();
  // Equivalent to storedSize_ + length + 4 <= kDataLimit: the element together with a 2-byte tag
  // and 2-byte length header must still fit the record.
  if (storedSize_ + element.length() + 3 >= kDataLimit) return rc::kRecordTooLong;
  switch (element.tag()) {
    case item_tags::kItem:
      return addItem(element, text);
    case text_line_tags::kText:
      return addTextLine(element, text);
    default:
      // The cashier's name included: it is part of what the receipt has
      // already counted and printed.
      return rc::kElementNotAccepted;
  }
}

uint32_t ReceiptDoc::addItem(const Tlv& element, Bytes& text) {
  using namespace item_tags;
  // A damaged container is refused whole rather than taken in part.
  bool complete = false;
  // complete is false when the nested elements do not parse to the container's end.
  const TlvList nested = element.toList(&complete);
  if (!complete) return rc::kMalformed;

  ReceiptOperation item;
  for (const Tlv& e : nested) {
    uint32_t result = rc::kOk;
    switch (e.tag()) {
      case kQuantity:
        item.quantity = e.toDecimal();
        break;
      case kNote:
        // Notes longer than kMaxNote are cut, not refused.
        item.note = e.value().substr(0, ReceiptOperation::kMaxNote);
        break;
      case kName:
        item.name = e.value();
        break;
      case kPrice:
        item.price = kopecks(static_cast<int64_t>(e.toUnsigned()));
        break;
      case kCode:
        item.code = e.value();
        break;
      case kTaxNumber:
        item.taxNumber = e.toByte();
        result = useTax(item.taxNumber, item.tax);
        break;
      case kSectionNumber: {
        const uint8_t number = e.toByte();
        // Section number 0 is taken as section 1.
        result = useSection(number == 0 ? 1 : number, item.section);
        break;
      }
      case kDiscountNumber:
        result = useDiscount(e.toByte(), item.discount);
        break;
      case kDiscountSum:
        item.discountSum = kopecks(static_cast<int64_t>(e.toUnsigned()));
        break;
      case kExtraCode:
        item.extraCode = e.value();
        break;
      case kUnit:
        item.unit = e.value();
        break;
      default:
        // Any nested tag this switch does not know refuses the whole item and is logged with its
        // bytes in hex.
        platform::logLine("UNKNOWN TAG " + std::to_string(e.tag()) + " " + toHex(e.value()));
        return rc::kWrongLength;
    }
    if (result != rc::kOk) return result;
  }
  // An item naming no section is booked to section 1.
  if (!item.section) {
    const uint32_t result = useSection(1, item.section);
    if (result != rc::kOk) return result;
  }
  if (!item.isValid()) return rc::kBadItem;

  // Both sums are computed once, by the item itself, and only committed after the overflow checks
  // below.
  const int64_t sum = item.sum().mantissa();
  const int64_t tax = item.taxAmount().mantissa();
  int64_t newTotal = 0;
  int64_t newTaxSum = 0;
  const auto taxSum = taxSums_.find(item.taxNumber);
  const int64_t oldTaxSum = taxSum == taxSums_.end() ? 0 : taxSum->second.mantissa();
  // A total that no longer fits could be neither paid nor counted. Section
  // sums are parts of the total and cannot overflow before it does.
  if (__builtin_add_overflow(total_.mantissa(), sum, &newTotal) ||
      __builtin_add_overflow(oldTaxSum, tax, &newTaxSum)) {
    return rc::kBadItem;
  }

  // Counted at what the record will hold, which may be more than the host
  // sent (the sum, the tax amount and the section are added).
  storedSize_ += static_cast<uint32_t>(item.toTlv().encode().size());
  total_ = kopecks(newTotal);
  taxSums_[item.taxNumber] = kopecks(newTaxSum);
  const uint8_t section = item.section->number;
  // A section seen for the first time starts from a default Decimal before this item's sum is
  // added.
  sectionSums_[section] = sectionSums_[section] + kopecks(sum);
  text = item.printText();
  items_.push_back(std::move(item));
  return rc::kOk;
}

uint32_t ReceiptDoc::addTextLine(const Tlv& element, Bytes& text) {
  ReceiptTextLine line;
  // The position is the count of items before the line, so a line added after two items has
  // position 2.
  line.position = static_cast<int32_t>(items_.size());
  line.text = element.value().substr(0, ReceiptTextLine::kMaxText);
  // A stored line takes room in the record like an item does; without
  // counting it an accepted receipt could outgrow its record and never close.
  if (line.isValid()) storedSize_ += static_cast<uint32_t>(line.toTlv().encode().size());
  text = line.printText();
  textLines_.push_back(std::move(line));
  return rc::kOk;
}

uint32_t ReceiptDoc::useSection(uint8_t number, std::shared_ptr<const Section>& out) {
  // The first use loads and validates the section; later uses return the same shared record.
  if (number < 1 || number > Section::kCount) return rc::kBadSection;
  auto it = sections_.find(number);
  if (it == sections_.end()) {
    Section section;
    if (!findSection(number, section) || !section.isValid()) return rc::kBadSection;
    it = sections_.emplace(number, std::make_shared<Section>(std::move(section))).first;
  }
  out = it->second;
  return rc::kOk;
}

uint32_t ReceiptDoc::useTax(uint8_t number, std::shared_ptr<const TaxEntry>& out) {
  if (number < 1 || number > ReceiptOperation::kMaxTaxNumber) return rc::kBadTax;
  auto it = taxes_.find(number);
  if (it == taxes_.end()) {
    // Tax numbers are 1-based, the registration's entries 0-based: tax 1 is entry 0.
    const TaxEntry entry = regData().tax(number - 1);
    if (!entry.isValid()) return rc::kBadTax;
    it = taxes_.emplace(number, std::make_shared<TaxEntry>(entry)).first;
  }
  out = it->second;
  return rc::kOk;
}

uint32_t ReceiptDoc::useDiscount(uint8_t number, std::shared_ptr<const Discount>& out) {
  if (number < 1 || number > Discount::kCount) return rc::kBadDiscount;
  auto it = discounts_.find(number);
  if (it == discounts_.end()) {
    Discount discount;
    if (!findDiscount(number, discount) || !discount.isValid()) return rc::kBadDiscount;
    it = discounts_.emplace(number, std::make_shared<Discount>(std::move(discount))).first;
  }
  out = it->second;
  return rc::kOk;
}

uint32_t ReceiptDoc::close(uint32_t now, std::string_view /*key*/, std::string_view closeData,
                           uint16_t& missingTag) {
  // The common close checks run first, so their refusals and missing tags take precedence over the
  // payment checks.
  const uint32_t begun = beginClose(now, missingTag);
  if (begun != rc::kOk) return begun;
  // The close data is two signed 8-byte little-endian kopeck amounts: cash at 0, cashless at 8.
  // Short data names the cash as missing, any other wrong length the cashless part.
  if (closeData.size() < 8) {
    missingTag = receipt_tags::kCash;
    return rc::kMissingData;
  }
  if (closeData.size() != kCloseDataSize) {
    missingTag = receipt_tags::kCashless;
    return rc::kMissingData;
  }
  if (items_.empty()) {
    missingTag = item_tags::kItem;
    return rc::kMissingData;
  }
  if (kind_ > receipt_kind::kLast) return rc::kBadReceiptKind;

  int64_t cash = le::get<int64_t>(closeData, 0);
  const int64_t cashless = le::get<int64_t>(closeData, 8);
  const int64_t total = total_.mantissa();
  // A negative part would pay with money taken from the customer.
  if (cash < 0 || cashless < 0) return rc::kOverpaid;
  // Example: total 1500 with both parts 0 becomes cash 1500, cashless 0, with no change.
  if (cash == 0 && cashless == 0) cash = total;  // an exact cash payment
  // The cashless part is compared before anything is added, so that no sum
  // of the two parts can overflow: what cash has to cover is then total −
  // cashless, which is not negative.
  if (cashless > total) return rc::kOverpaid;
  // Example: total 1500, cashless 500, cash 2000 gives due 1000 and over 1000, so change_ is 1000
  // and cash_ 1000.
  const int64_t due = total - cashless;
  if (cash < due) return rc::kUnderpaid;
  const int64_t over = cash - due;
  // Incoming receipts may be overpaid in cash, which becomes change, but their total is capped at
  // kMaxIncomeTotal.
  if (isIncome()) {
    if (total > kMaxIncomeTotal) return rc::kOverpaid;
  } else {
    // No change is given on outgoing receipts, and the drawer pays only
    // what it holds.
    if (over > 0) return rc::kOverpaid;
    if (static_cast<uint64_t>(cash) > FrStatus::cash()) return rc::kNoCash;
  }
  // cash_ keeps only the part that stays paid; the cash handed over is cash_ plus change_.
  change_ = kopecks(over);
  cash_ = kopecks(cash - over);
  cashless_ = kopecks(cashless);
  return rc::kOk;
}

Bytes ReceiptDoc::closeReply() const {
  // Appended after the common reply: cycle number (2 bytes), receipt number (2), total (8) and
  // change (8), little-endian.
  Bytes out = BaseWorkDocument::closeReply();
  le::putU16(out, cycleNumber);
  le::putU16(out, number_);
  le::put<int64_t>(out, total_.mantissa());
  le::put<int64_t>(out, change_.mantissa());
  return out;
}

Bytes ReceiptDoc::stateBytes() const {
  // 14 bytes: type, kind, number (2), item count (2), total in kopecks (8).
  Bytes out(1, static_cast<char>(type()));
  out.push_back(static_cast<char>(kind_));
  le::putU16(out, number_);
  le::putU16(out, static_cast<uint16_t>(items_.size()));
  le::put<int64_t>(out, total_.mantissa());
  return out;
}

// ---- stored record ----------------------------------------------------------

Bytes ReceiptDoc::recordWithSign(uint32_t sign) const {
  Bytes out = BaseWorkDocument::storedTlv();
  // The common part carries the fiscal sign; it is rewritten in place so
  // that the signed bytes and the stored bytes differ in that value alone.
  for (size_t p = 1; p + 4 <= out.size();) {
    // The common part is read as elements of a 2-byte tag, a 2-byte length and the value; only a
    // 4-byte fiscal sign element is overwritten.
    const uint16_t tag = le::getU16(out, p);
    const uint16_t length = le::getU16(out, p + 2);
    if (tag == doc_tags::kFiscalSign && length == 4 && p + 8 <= out.size()) {
      le::store<uint32_t>(reinterpret_cast<uint8_t*>(&out[p + 4]), sign);
      break;
    }
    // Steps over the header and value to the next element; a length that runs past the end ends
    // the loop.
    p += 4 + size_t{length};
  }
  // The receipt's own elements follow the common part in this fixed order.
  Tlv(receipt_tags::kNumber, number_).encodeTo(out);
  Tlv(receipt_tags::kTotal, bits(total_)).encodeTo(out);
  // Payment parts and change of zero are left out of the record, and a restored receipt keeps them
  // at their default.
  if (cash_.mantissa() > 0) Tlv(receipt_tags::kCash, bits(cash_)).encodeTo(out);
  if (cashless_.mantissa() > 0) Tlv(receipt_tags::kCashless, bits(cashless_)).encodeTo(out);
  if (change_.mantissa() > 0) Tlv(receipt_tags::kChange, bits(change_)).encodeTo(out);
  Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
  Tlv(receipt_tags::kKind, kind_).encodeTo(out);
  // Only valid lines are stored, the same ones addTextLine counted into storedSize_.
  for (const ReceiptTextLine& line : textLines_) {
    if (line.isValid()) line.toTlv().encodeTo(out);
  }
  return out;
}

Bytes ReceiptDoc::storedTlv() const {
  return recordWithSign(fiscalSign);
}

Bytes ReceiptDoc::signData() const {
  // Signed with the sign element at 0 whatever fiscalSign holds: a store
  // retried after a failure signs the same bytes as the first attempt, and
  // a stored receipt can be checked against its own sign.
  Bytes out = recordWithSign(0);
  // The registration check value is appended to the signed bytes only, never stored.
  le::putU32(out, regData().checkValue());
  return out;
}

Bytes ReceiptDoc::taxPiece() const {
  Bytes out;
  // One element per tax used, each with its summed amount; a tax with no sum gets a default
  // Decimal.
  for (const auto& [number, entry] : taxes_) {
    const auto sum = taxSums_.find(number);
    const Decimal amount = sum == taxSums_.end() ? Decimal() : sum->second;
    entry->toTlvWithAmount(number - 1u, amount).encodeTo(out);
  }
  return out;
}

Bytes ReceiptDoc::sectionPiece() const {
  Bytes out;
  // Sections come out ordered by number, as the map keeps them.
  for (const auto& [number, section] : sections_) section->toTlv().encodeTo(out);
  return out;
}

Bytes ReceiptDoc::itemPiece(size_t index) const {
  // Past the last item the piece is empty.
  return index < items_.size() ? items_[index].toTlv().encode() : Bytes();
}

Bytes ReceiptDoc::firstItemPiece() {
  // Resets the cursor so the next call gives item 0.
  pieceCursor_ = -1;
  return nextItemPiece();
}

Bytes ReceiptDoc::nextItemPiece() {
  // The cursor stops at the item count: with two items the calls give items 0 and 1, then an empty
  // piece on every later call.
  if (pieceCursor_ < 0 || static_cast<size_t>(pieceCursor_) < items_.size()) ++pieceCursor_;
  return itemPiece(static_cast<size_t>(pieceCursor_));
}

std::vector<Bytes> ReceiptDoc::storedPieces() const {
  // Taxes and sections precede the items, which setStoredTag relies on to link each item to its
  // records.
  std::vector<Bytes> pieces{taxPiece(), sectionPiece()};
  for (size_t i = 0; i < items_.size(); ++i) pieces.push_back(itemPiece(i));
  return pieces;
}

void ReceiptDoc::setStoredTag(const Tlv& element) {
  const uint16_t tag = element.tag();
  switch (tag) {
    case item_tags::kItem: {
      ReceiptOperation item;
      uint8_t sectionNumber = 0;
      uint8_t taxNumber = 0;
      // The item's section and tax numbers come back separately so they can be linked to this
      // receipt's shared records.
      item.setStorageTag(element, sectionNumber, taxNumber);
      // The tax and section pieces come before the items, so these find
      // the real records; a record missing from them is made empty.
      if (sectionNumber >= 1 && sectionNumber <= Section::kCount) {
        auto& section = sections_[sectionNumber];
        // A section not yet restored gets a record with only its number; a later section element
        // fills that same record in place.
        if (!section) section = std::make_shared<Section>(Section{sectionNumber, {}});
        item.section = section;
      }
      if (taxNumber >= 1 && taxNumber <= ReceiptOperation::kMaxTaxNumber) {
        auto& entry = taxes_[taxNumber];
        if (!entry) entry = std::make_shared<TaxEntry>();
        item.tax = entry;
      }
      items_.push_back(std::move(item));
      return;
    }
    case receipt_tags::kChange:
      change_ = kopecks(static_cast<int64_t>(element.toUnsigned()));
      return;
    case receipt_tags::kTotal:
      total_ = kopecks(static_cast<int64_t>(element.toUnsigned()));
      return;
    case receipt_tags::kCash:
      cash_ = kopecks(static_cast<int64_t>(element.toUnsigned()));
      return;
    case receipt_tags::kCashless:
      cashless_ = kopecks(static_cast<int64_t>(element.toUnsigned()));
      return;
    case receipt_tags::kNumber:
      number_ = element.toU16();
      return;
    case receipt_tags::kKind:
      kind_ = element.toByte();
      return;
    case Section::kTag: {
      Section section;
      if (!section.fromTlv(element)) return;
      // An existing record is overwritten in place rather than replaced, so items already pointing
      // at it see the restored values.
      auto& kept = sections_[section.number];
      if (kept) {
        *kept = section;
      } else {
        kept = std::make_shared<Section>(section);
      }
      return;
    }
    case text_line_tags::kLine: {
      ReceiptTextLine line;
      if (line.fromTlv(element)) textLines_.push_back(std::move(line));
      return;
    }
    default:
      break;
  }
  if (tag >= TaxEntry::kTagFirst && tag <= TaxEntry::kTagLast) {
    TaxEntry entry;
    size_t index = 0;
    Decimal amount;
    if (!entry.fromTlvWithAmount(element, index, amount)) return;
    const auto number = static_cast<uint8_t>(index + 1);
    auto& kept = taxes_[number];
    if (kept) {
      *kept = entry;
    } else {
      kept = std::make_shared<TaxEntry>(entry);
    }
    // try_emplace keeps the first amount read for a tax number; a second element for the same
    // number does not overwrite it.
    taxSums_.try_emplace(number, amount);
    return;
  }
  // Everything else, including the common fields, goes to the common part.
  BaseWorkDocument::setStoredTag(element);
}

// ---- counters ---------------------------------------------------------------

void ReceiptDoc::addToCounters(Counters& record) const {
  // Every receipt counts, whatever its kind, and moves the drawer cash; the kind blocks below are
  // filled only for kinds below kCounterKinds.
  const uint64_t cash = bits(cash_);
  ++record.receipts;
  if (isIncome()) {
    record.cash += cash;
  } else {
    // Outgoing cash is taken from the drawer total but never below zero: a drawer of 300 paying
    // 500 ends at 0.
    record.cash -= std::min(record.cash, cash);
  }
  if (kind_ >= kCounterKinds) return;
  CounterBlock& block = record.blocks[kind_];
  block.kind = kind_;
  ++block.count;
  block.total += bits(total_);
  block.cash += cash;
  block.cashless += bits(cashless_);
  for (const auto& [number, sum] : taxSums_) {
    // Tax numbers outside 1 to kTaxes are not counted in any block.
    if (number >= 1 && number <= CounterBlock::kTaxes) block.taxes[number - 1] += bits(sum);
  }
}

void ReceiptDoc::addToGrossTotals(GrossTotals& record) const {
  // Like addToCounters but without drawer cash or tax sums; cash here is always added, for
  // outgoing kinds too.
  ++record.receipts;
  if (kind_ >= kCounterKinds) return;
  GrossBlock& block = record.blocks[kind_];
  block.kind = kind_;
  ++block.count;
  block.total += bits(total_);
  block.cash += bits(cash_);
  block.cashless += bits(cashless_);
}

void ReceiptDoc::addToSectionTotals(SectionTotals& record) const {
  // Only the four named kinds keep section sums; those of any other kind
  // would have no record to go to and nothing that reads them.
  if (kind_ >= kCounterKinds) return;
  // Sums are added by section number, section 1 into amounts[0].
  for (const auto& [number, sum] : sectionSums_) {
    if (number >= 1 && number <= SectionTotals::kSections) record.amounts[number - 1] += bits(sum);
  }
}

// ---- printing ---------------------------------------------------------------

Bytes ReceiptDoc::title() const {
  // Sale and purchase return share one title, purchase and sale return the other; any other kind
  // prints no title.
  switch (kind_) {
    case receipt_kind::kSale:
    case receipt_kind::kPurchaseReturn:
      return toCp866("ФИСКАЛЬНЫЙ КАССОВЫЙ ЧЕК НА ТОВАРЫ (УСЛУГИ)");
    case receipt_kind::kPurchase:
    case receipt_kind::kSaleReturn:
      return toCp866("ФИСКАЛЬНЫЙ КАССОВЫЙ ЧЕК ВЫДАЧИ СРЕДСТВ");
    default:
      return {};
  }
}

Bytes ReceiptDoc::kindName() const {
  switch (kind_) {
    case receipt_kind::kSale:
      return toCp866("ПРОДАЖА");
    case receipt_kind::kPurchase:
      return toCp866("ПОКУПКА");
    case receipt_kind::kSaleReturn:
      return toCp866("ВОЗВРАТ ПРОДАЖИ");
    case receipt_kind::kPurchaseReturn:
      return toCp866("ВОЗВРАТ ПОКУПКИ");
    default:
      return {};
  }
}

Bytes ReceiptDoc::receiptLine(const Bytes& right) const {
  // Kind name, the word for receipt and its number, then the caller's right-hand part after a tab.
  return kindName() + toCp866(" ЧЕК ") + std::to_string(number_) + right;
}

std::vector<Bytes> ReceiptDoc::taxLines() const {
  std::vector<Bytes> lines;
  for (const auto& [number, entry] : taxes_) {
    const auto sum = taxSums_.find(number);
    if (sum == taxSums_.end()) continue;  // only refused items used it
    lines.push_back(entry->printedName() + "\t" + sum->second.toString());
  }
  return lines;
}

Bytes ReceiptDoc::printHeader() const {
  Bytes out = BaseWorkDocument::printHeader();
  out += printLines(DocStyle::docText,
                    {receiptLine(toCp866("\tСМЕНА ") + std::to_string(cycleNumber))});
  return out;
}

Bytes ReceiptDoc::printFooter(bool endOfDocument) const {
  Bytes out = printLines(DocStyle::docTotal, {toCp866("ИТОГО\t") + total_.toString()});
  // What the customer handed over in cash: with cash_ 1000 and change_ 1000 the line shows 2000
  // kopecks.
  const Decimal handedOver = cash_ + change_;
  if (handedOver.mantissa() > 0) {
    out += printLines(DocStyle::docText, {toCp866("НАЛИЧНЫМИ\t") + handedOver.toString()});
  }
  if (cashless_.mantissa() > 0) {
    out += printLines(DocStyle::docText, {toCp866("БЕЗНАЛИЧНЫМИ\t") + cashless_.toString()});
  }
  if (change_.mantissa() > 0) {
    // The change line is rendered in its own larger format, not in a document style.
    out += PrintJob(toCp866("СДАЧА\t") + change_.toString(), changeFormat()).render(false);
  }
  for (const Bytes& line : taxLines()) out += printLines(DocStyle::docText, {line});
  out += BaseWorkDocument::printFooter(endOfDocument);
  return out;
}

Bytes ReceiptDoc::tapeHead() const {
  // The cashier line, then the receipt line ending with the document's fd number instead of the
  // cycle.
  return printLines(DocStyle::docText, {toCp866("КАССИР\t") + cashier().name,
                                        receiptLine(toCp866("\tФД ") + std::to_string(fdNumber))});
}

Bytes ReceiptDoc::tapeTotals() const {
  // Unlike the printed footer, every payment line appears here, zero or not.
  PrintJob job(docFormat(DocStyle::docText));
  job.addText(toCp866("ИТОГО\t") + total_.toString());
  job.addText(toCp866("НАЛИЧНЫМИ\t") + (cash_ + change_).toString());
  job.addText(toCp866("БЕЗНАЛИЧНЫМИ\t") + cashless_.toString());
  for (const Bytes& line : taxLines()) job.addText(line);
  // The document time is shown in local time as day, month, year and time of day.
  job.addText(toCp866("ДАТА\t") + platform::formatLocalTime(dateTime, "%d.%m.%Y %H:%M:%S"));
  return job.render(false);
}
