#include "config/receipt_operation.h"

#include <limits>
#include <string>
#include <string_view>

#include "config/printer_settings.h"
#include "encoding/cp866.h"
#include "platform/log.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace {

// The divisors a quantity may have: 10^0 to 10^7. A divisor made from a
// larger digit count has wrapped in 32 bits (or become 0) and is never one
// of these, so the test also catches every wrapped value.
bool isSupportedQuantityDivisor(uint32_t divisor) {
  uint32_t p = 1;
  for (int k = 0; k <= ReceiptOperation::kMaxQuantityDigits; ++k, p *= 10) {
    if (divisor == p) return true;
  }
  return false;
}

// Item lines: the small font, left aligned.
LineFormat itemFormat() {
  LineFormat format;
  format.setFontSelector(1);
  format.setAttributes(LineFormat::kLeft);
  return format;
}

void replaceFirstTab(Bytes& text) {
  const size_t tab = text.find('\t');
  if (tab != Bytes::npos) text[tab] = ' ';
}

// A left and a right text: one line "L<tab>R" when both fit together (their
// own tabs become blanks), otherwise each on its own line keeping its tab.
void addPair(PrintJob& job, Bytes left, Bytes right) {
  const auto columns = static_cast<size_t>(job.format().columns());
  if (left.size() + right.size() < columns) {
    replaceFirstTab(left);
    replaceFirstTab(right);
    job.addText(left + "\t" + right);
  } else {
    job.addText(left);
    job.addText(right);
  }
}

uint64_t bits(Decimal value) {
  return static_cast<uint64_t>(value.mantissa());
}

Decimal kopecks(uint64_t value) {
  return Decimal(100, static_cast<int64_t>(value));
}

}  // namespace

bool ReceiptOperation::product(int64_t& mantissa, uint32_t& divisor) const {
  if (!isSupportedQuantityDivisor(quantity.divisor()) || price.divisor() == 0) return false;
  const uint64_t d = uint64_t{price.divisor()} * quantity.divisor();
  if (d > std::numeric_limits<uint32_t>::max()) return false;
  if (__builtin_mul_overflow(price.mantissa(), quantity.mantissa(), &mantissa)) return false;
  divisor = static_cast<uint32_t>(d);
  return true;
}

Decimal ReceiptOperation::amount() const {
  // A stored item is not multiplied again: under another rounding setting
  // the product would come to another kopeck than the original printed.
  if (storedSum) return *storedSum + discountSum;
  int64_t mantissa = 0;
  uint32_t divisor = 1;
  // An item that cannot be computed with (an old stored one, say) has no
  // amount rather than a wrapped or undefined one.
  if (!product(mantissa, divisor)) return Decimal(price.divisor(), int64_t{0});
  return Decimal(Decimal(divisor, mantissa), price.divisor());
}

Decimal ReceiptOperation::discountAmount() const {
  if (discount && discount->isValid()) return discount->amountFor(amount());
  return discountSum;
}

Decimal ReceiptOperation::sum() const {
  if (storedSum) return *storedSum;
  return amount() - discountAmount();
}

Decimal ReceiptOperation::taxAmount() const {
  if (storedTaxAmount) return *storedTaxAmount;
  if (!tax) return Decimal(100, int64_t{0});
  return tax->taxOf(sum());
}

Bytes ReceiptOperation::discountLineTitle() const {
  if (discount && discount->isValid()) return discount->title();
  if (!discountTitle.empty()) return discountTitle;
  if (discountSum.mantissa() > 0) return toCp866("СКИДКА");
  return {};
}

bool ReceiptOperation::isValid() const {
  // The scale first: nothing below may compute an amount from a quantity
  // whose divisor has wrapped.
  if (!isSupportedQuantityDivisor(quantity.divisor())) return false;
  if (quantity.mantissa() <= 0) return false;
  // 8-byte host values with the top bit set read as negative amounts: they
  // would turn a discount into a surcharge or a price into a refund.
  if (price.mantissa() < 0 || discountSum.mantissa() < 0) return false;
  int64_t mantissa = 0;
  uint32_t divisor = 1;
  if (!product(mantissa, divisor)) return false;
  if (discountAmount().mantissa() < 0) return false;
  if (sum().mantissa() < 0) return false;
  if (!tax || !tax->isValid() || taxNumber < 1 || taxNumber > kMaxTaxNumber) return false;
  if (!section || !section->isValid() || name.empty()) return false;
  return code.size() <= kMaxCode && extraCode.size() <= kMaxCode && name.size() <= kMaxCode &&
         unit.size() <= kMaxUnit;
}

Tlv ReceiptOperation::toTlv() const {
  using namespace item_tags;
  TlvList items;
  if (!code.empty()) items.add(Tlv(kCode, std::string_view(code)));
  if (!extraCode.empty()) items.add(Tlv(kExtraCode, std::string_view(extraCode)));
  if (!name.empty()) items.add(Tlv(kName, std::string_view(name)));
  if (!unit.empty()) items.add(Tlv(kUnit, std::string_view(unit)));
  if (section) items.add(Tlv(kSectionNumber, section->number));
  items.add(Tlv(kTaxNumber, taxNumber));
  if (tax && tax->showsAmount()) items.add(Tlv(kTaxAmount, bits(taxAmount())));
  items.add(Tlv(kPrice, bits(price)));
  const Bytes title = discountLineTitle();
  if (!title.empty()) items.add(Tlv(kDiscountSum, bits(discountAmount())));
  // A table discount's title goes with it: the table may be changed before
  // a copy is printed.
  if ((discount && discount->isValid()) || !discountTitle.empty()) {
    items.add(Tlv(kDiscountTitle, std::string_view(title)));
  }
  items.add(Tlv(kSum, bits(sum())));
  items.add(Tlv(kQuantity, quantity));
  if (note && !note->empty()) items.add(Tlv(kNote, std::string_view(*note)));
  return Tlv(kItem, items);
}

bool ReceiptOperation::setStorageTag(const Tlv& element, uint8_t& sectionNumber,
                                     uint8_t& taxNumberFound) {
  using namespace item_tags;
  sectionNumber = 0;
  taxNumberFound = 0;
  note.reset();
  storedSum.reset();
  storedTaxAmount.reset();
  discountTitle.clear();
  bool complete = false;
  const TlvList items = element.toList(&complete);
  for (const Tlv& item : items) {
    switch (item.tag()) {
      case kCode:
        code = item.value();
        break;
      case kExtraCode:
        extraCode = item.value();
        break;
      case kName:
        name = item.value();
        break;
      case kUnit:
        unit = item.value();
        break;
      case kSectionNumber:
        sectionNumber = item.toByte();
        break;
      case kTaxNumber:
        taxNumber = item.toByte();
        taxNumberFound = taxNumber;
        break;
      case kPrice:
        price = kopecks(item.toUnsigned());
        break;
      case kDiscountSum:
        discountSum = kopecks(item.toUnsigned());
        break;
      case kQuantity:
        quantity = item.toDecimal();
        break;
      case kNote:
        note = item.value();
        break;
      case kSum:
        storedSum = kopecks(item.toUnsigned());
        break;
      case kTaxAmount:
        storedTaxAmount = kopecks(item.toUnsigned());
        break;
      case kDiscountTitle:
        discountTitle = item.value();
        break;
      default:
        platform::logLine("ReceiptOperation::setStorageTag UNKNOWN TAG " +
                          std::to_string(item.tag()) + " " + std::to_string(item.length()) + " " +
                          toHex(item.value()));
        break;
    }
  }
  return complete;
}

Bytes ReceiptOperation::quantityText(bool withUnit) const {
  Bytes text = quantity.toString();
  if (text.find('.') != Bytes::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (withUnit && !unit.empty()) text += " " + unit;
  return text;
}

Bytes ReceiptOperation::printText() const {
  PrintJob job(itemFormat());
  const auto columns = static_cast<size_t>(job.format().columns());
  const Bytes priceLine =
      "\t" + price.toString() + " x " + quantityText(true) + " = " + amount().toString();
  const Bytes codeText = code.empty() ? Bytes() : toCp866("КОД\t") + code;

  if (!PrinterSettings().hasOption(PrinterSettings::kItemLayoutOption)) {
    job.addText(name);
    addPair(job, codeText, priceLine);
  } else {
    Bytes sectionText;
    if (section) {
      sectionText = section->name.empty()
                        ? toCp866("ОТДЕЛ\t") + std::to_string(int{section->number})
                        : section->name;
    }
    addPair(job, sectionText, codeText);
    if (name.size() + priceLine.size() < columns) {
      job.addText(name + priceLine);
    } else {
      job.addText(name);
      job.addText(priceLine);
    }
  }

  // The first letter of the discount's right part is the Latin C (0x43), as
  // the device has always printed it.
  if (const Bytes title = discountLineTitle(); !title.empty()) {
    addPair(job, title + "\t" + discountAmount().toString(),
            toCp866("C УЧЕТОМ СКИДКИ\t") + sum().toString());
  }

  if (tax) {
    Bytes line = tax->printedName();
    if (tax->showsAmount()) line += "\t" + taxAmount().toString();
    job.addText(line);
  }
  // An empty note is not stored either, so a copy prints like the original.
  if (note && !note->empty()) job.addText(*note);
  return job.render(false);
}

// The position is one byte, as it always was, while it fits; a line after
// the 255th item (a receipt may hold several hundred) takes two bytes, so a
// copy prints it where the receipt did.
Tlv ReceiptTextLine::toTlv() const {
  using namespace text_line_tags;
  const Tlv where = position <= 0xFF ? Tlv(kPosition, static_cast<uint8_t>(position))
                                     : Tlv(kPosition, static_cast<uint16_t>(position));
  return Tlv(kLine, TlvList{where, Tlv(kText, std::string_view(text))});
}

bool ReceiptTextLine::fromTlv(const Tlv& element) {
  using namespace text_line_tags;
  if (element.tag() != kLine) return false;
  const TlvMap items = element.toMap();
  const auto positionItem = items.find(kPosition);
  const auto textItem = items.find(kText);
  position = 0;
  if (positionItem != items.end()) {
    const Tlv& where = positionItem->second;
    position = where.length() == 2 ? where.toU16() : where.toByte();
  }
  text = textItem == items.end() ? Bytes() : textItem->second.value();
  return isValid();
}

Bytes ReceiptTextLine::printText() const {
  return PrintJob(text, itemFormat()).render(false);
}
