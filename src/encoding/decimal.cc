#include "encoding/decimal.h"

#include <cmath>

#include "encoding/rounding.h"

namespace {

// Divisor 0 stands for an integer wherever a scale factor is needed.
uint32_t effective(uint32_t divisor) {
  return divisor == 0 ? 1 : divisor;
}

// m * factor, wrapping in 64 bits like every other overflow of the type.
int64_t scaled(int64_t m, uint64_t factor) {
  return static_cast<int64_t>(static_cast<uint64_t>(m) * factor);
}

int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

uint64_t magnitude(int64_t m) {
  return m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
}

// Both mantissas at the larger of the two (non-zero) divisors.
struct Aligned {
  int64_t a;
  int64_t b;
  uint32_t divisor;
};

Aligned align(Decimal a, Decimal b) {
  if (a.divisor() == b.divisor()) return {a.mantissa(), b.mantissa(), a.divisor()};
  if (a.divisor() > b.divisor()) {
    return {a.mantissa(), scaled(b.mantissa(), a.divisor() / b.divisor()), a.divisor()};
  }
  return {scaled(a.mantissa(), b.divisor() / a.divisor()), b.mantissa(), b.divisor()};
}

// Largest double magnitude that still converts to int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

}  // namespace

Decimal::Decimal(Decimal source, uint32_t divisor) : divisor_(divisor) {
  const uint32_t s = effective(source.divisor_);
  const uint32_t n = effective(divisor);
  const int64_t m = source.mantissa_;
  if (s == n) {
    mantissa_ = m;
    return;
  }
  if (s < n) {
    mantissa_ = scaled(m, n / s);
    return;
  }
  // Fewer digits. Only the first dropped digit decides the rounding. A
  // negative mantissa is rounded by its magnitude and negated, so -x always
  // rescales to -(x rescaled).
  const uint64_t q = s / n;
  const uint64_t a = magnitude(m);
  uint64_t d = a / q;
  const uint64_t r = a - d * q;
  const uint64_t e = r * 10 / q;  // the first dropped digit; r < q < 2^32, no overflow
  if (rounding::currentMode() == 1) {
    if (e > 5 || (e == 5 && d % 2 != 0)) ++d;  // half to even
  } else {
    if (e >= 5) ++d;  // half up
  }
  mantissa_ = m < 0 ? static_cast<int64_t>(0 - d) : static_cast<int64_t>(d);
}

int Decimal::digits() const {
  int n = 0;
  for (uint32_t d = divisor_; d > 1; d /= 10) ++n;
  return n;
}

void Decimal::setDigits(int n) {
  if (n < 0) return;
  uint32_t d = 1;
  for (int i = 0; i < n && d != 0; ++i) d *= 10;
  divisor_ = d;
}

double Decimal::toDouble() const {
  if (divisor_ == 0) return static_cast<double>(mantissa_);
  return static_cast<double>(mantissa_) / static_cast<double>(divisor_);
}

void Decimal::setFromDouble(double x) {
  // Rounded on the magnitude and negated, so that -x gives the negated
  // mantissa of x: on a negative value the dropped digit comes out negative,
  // never reaches 5, and the value would be truncated instead of rounded.
  if (std::isnan(x)) {
    mantissa_ = 0;
    return;
  }
  const bool negative = std::signbit(x);
  const double t = static_cast<double>(divisor_) * std::fabs(x);
  // First round to one extra digit, so that a product like 2.675 * 100 =
  // 267.4999... counts as 267.5; then round half to even by that digit.
  const double first = std::round(t * 10) / 10;
  if (!(first < kInt64Limit)) {  // infinite or out of range: saturate
    mantissa_ = negative ? INT64_MIN : INT64_MAX;
    return;
  }
  int64_t b = static_cast<int64_t>(first);
  const auto c = static_cast<int64_t>(std::round((t - static_cast<double>(b)) * 10));
  if (c > 5 || (c == 5 && b % 2 != 0)) ++b;
  mantissa_ = negative ? -b : b;
}

Decimal& Decimal::operator+=(Decimal other) {
  if (other.divisor_ == 0) return *this;
  if (divisor_ == 0) return *this = other;
  const Aligned v = align(*this, other);
  divisor_ = v.divisor;
  mantissa_ = wrappingAdd(v.a, v.b);
  return *this;
}

Decimal& Decimal::operator-=(Decimal other) {
  if (other.divisor_ == 0) return *this;
  if (divisor_ == 0) return *this = Decimal(other.divisor_, wrappingSub(0, other.mantissa_));
  const Aligned v = align(*this, other);
  divisor_ = v.divisor;
  mantissa_ = wrappingSub(v.a, v.b);
  return *this;
}

Decimal operator+(Decimal a, Decimal b) {
  return a += b;
}
Decimal operator-(Decimal a, Decimal b) {
  return a -= b;
}

bool operator==(Decimal a, Decimal b) {
  if (a.divisor_ == b.divisor_ && a.mantissa_ == b.mantissa_) return true;
  return std::fabs(a.toDouble() - b.toDouble()) <= 2.220446049250313e-16;
}

bool operator<(Decimal a, Decimal b) {
  if (a.divisor_ != b.divisor_ && (a.divisor_ == 0 || b.divisor_ == 0)) {
    return a.divisor_ == 0;  // divisor 0 is below every proper value
  }
  const Aligned v = align(a, b);
  return v.a < v.b;
}

bool operator>(Decimal a, Decimal b) {
  return b < a;
}

std::string Decimal::toString(char separator, char groupSeparator) const {
  if (divisor_ <= 1) return std::to_string(mantissa_);
  const uint64_t a = magnitude(mantissa_);
  const std::string whole = std::to_string(a / divisor_);
  std::string out;
  if (mantissa_ < 0) out.push_back('-');
  for (size_t i = 0; i < whole.size(); ++i) {
    const size_t fromRight = whole.size() - i;
    if (groupSeparator != 0 && i != 0 && fromRight % 3 == 0) out.push_back(groupSeparator);
    out.push_back(whole[i]);
  }
  out.push_back(separator);
  std::string fraction = std::to_string(a % divisor_);
  const auto width = static_cast<size_t>(digits());
  if (fraction.size() < width) fraction.insert(0, width - fraction.size(), '0');
  fraction.resize(width);
  out += fraction;
  return out;
}
