// Arbitrary bytes through the TLV decoders and parsers, and the Decimal
// values they carry through its arithmetic. Nothing may crash, hang or hit
// undefined behaviour, and whatever parses must encode back to what was read.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "encoding/decimal.h"
#include "encoding/rounding.h"
#include "encoding/tlv.h"
#include "fuzz/fuzz_check.h"

namespace {

uint8_t gMode = 0;
uint8_t fuzzMode() {
  return gMode;
}

void checkDecodeExact(std::string_view data) {
  Tlv t(7, std::string_view("stale"));
  const bool ok = t.decodeExact(data);
  if (ok) {
    FUZZ_CHECK(t.value().size() + 4 == data.size());
    if (t.isValid()) FUZZ_CHECK(t.encode() == data);
  } else {
    FUZZ_CHECK(t.value().empty());
    if (data.size() < 4) FUZZ_CHECK(t.tag() == 0);
  }
}

void checkDecodeFirst(std::string_view data) {
  Bytes bytes(data);
  Tlv t(7, std::string_view("stale"));
  const bool ok = t.decodeFirst(bytes);

  std::string_view view = data;
  Tlv fromView;
  FUZZ_CHECK(fromView.decodeFirst(view) == ok);
  FUZZ_CHECK(fromView == t);
  FUZZ_CHECK(view == std::string_view(bytes));

  if (!ok) {
    FUZZ_CHECK(bytes == data);
    FUZZ_CHECK(t.tag() == 0 && t.value().empty());
    return;
  }
  const size_t taken = 4 + t.value().size();
  FUZZ_CHECK(bytes == data.substr(taken));
  if (t.isValid()) {
    // A parsed valid element encodes to the bytes it came from and decodes back to itself.
    FUZZ_CHECK(t.encode() == data.substr(0, taken));
    Tlv again;
    FUZZ_CHECK(again.decodeExact(t.encode()));
    FUZZ_CHECK(again == t);
  }
}

void checkContainer(std::string_view data) {
  const Tlv container(11059, data);
  bool listFound = false;
  bool mapFound = false;
  const TlvList list = container.toList(&listFound);
  const TlvMap map = container.toMap(&mapFound);
  FUZZ_CHECK(listFound == mapFound);
  if (!container.isValid()) {
    FUZZ_CHECK(list.empty() && map.empty() && !listFound);
    return;
  }

  // Every element kept is valid; the map holds the first element of each tag.
  std::set<uint16_t> seen;
  for (const Tlv& e : list) {
    FUZZ_CHECK(e.isValid());
    if (seen.insert(e.tag()).second) {
      auto it = map.find(e.tag());
      FUZZ_CHECK(it != map.end() && it->second == e);
    }
  }
  FUZZ_CHECK(seen.size() == map.size());

  // Re-encoding what parsed gives a container that parses to the same list,
  // completely this time.
  const Bytes encoded = list.encode();
  FUZZ_CHECK(encoded.size() <= data.size());
  bool againFound = false;
  const TlvList again = Tlv(11059, list).toList(&againFound);
  FUZZ_CHECK(again == list);
  FUZZ_CHECK(againFound == !list.empty());
  if (listFound) FUZZ_CHECK(!list.empty());

  // The typed readers never fail on any element.
  for (const Tlv& e : list) {
    bool found = false;
    (void)e.toByte(&found);
    (void)e.toU16(&found);
    (void)e.toU32(&found);
    (void)e.toU64(&found);
    (void)e.toU32OrU64(&found);
    (void)e.toUnsigned();
    (void)e.toDecimal().toString(',', ' ');
  }
}

void checkDecimals(std::string_view data) {
  if (data.size() < 19) return;
  gMode = static_cast<uint8_t>(data[0]) & 3;
  const Decimal a = Tlv(1, data.substr(1, 9)).toDecimal();
  const Decimal b = Tlv(1, data.substr(10, 9)).toDecimal();

  // The TLV form carries any value whose divisor is a power of ten.
  if (static_cast<uint8_t>(data[1]) <= 9) {
    const Decimal back = Tlv(1, a).toDecimal();
    FUZZ_CHECK(back.divisor() == a.divisor() && back.mantissa() == a.mantissa());
  }

  // Arithmetic, comparison, rescaling and text must not hit undefined behaviour.
  const Decimal sum = a + b;
  const Decimal difference = a - b;
  (void)sum.toString();
  (void)difference.toString('.', ' ');
  const bool less = a < b;
  const bool greater = a > b;
  FUZZ_CHECK(!(less && greater));
  FUZZ_CHECK((b < a) == greater);
  (void)(a == b);
  (void)(a <= b);
  const Decimal rescaled(a, b.divisor());
  (void)rescaled.toString();
  if (static_cast<uint8_t>(data[1]) <= 9 && a.divisor() >= 10 && a.mantissa() != INT64_MIN) {
    // Dropping a digit: -x rescales to -(x rescaled), whatever the mode.
    const Decimal up(a, a.divisor() / 10);
    const Decimal down(Decimal(a.divisor(), -a.mantissa()), a.divisor() / 10);
    FUZZ_CHECK(down.mantissa() == -up.mantissa());
  }
  Decimal fromDouble(a.divisor());
  fromDouble.setFromDouble(b.toDouble());
  (void)fromDouble.toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  rounding::setModeSource(&fuzzMode);
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  checkDecodeExact(data);
  checkDecodeFirst(data);
  checkContainer(data);
  checkDecimals(data);
  return 0;
}
