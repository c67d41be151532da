// Decimal: the one number type for money, quantities, percentages and tax
// rates. An exact fixed-point value, mantissa / divisor, with a power-of-ten
// divisor (money: 100, kopecks). Values of different scales add, subtract and
// compare exactly; nothing is ever normalised, so (100, 150) and (10, 15) are
// distinct representations of the same 1.50.
//
// A divisor of 0 (from setDigits with 32 or more digits) counts as an integer
// in toDouble, toString and rescaling, contributes nothing to a sum or a
// difference and compares below every value with a non-zero divisor.
//
// Two fields, no heap: pass and copy by value. Arithmetic wraps in 64 bits.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

class Decimal {
 public:
  // Zero roubles: divisor 100, mantissa 0.
  constexpr Decimal() = default;
  constexpr explicit Decimal(uint32_t divisor) : divisor_(divisor) {}
  constexpr Decimal(uint32_t divisor, int64_t mantissa) : divisor_(divisor), mantissa_(mantissa) {}
  // The source value brought to `divisor`. Dropping digits rounds by the
  // first dropped digit in the current rounding mode (rounding::currentMode).
  Decimal(Decimal source, uint32_t divisor);
  // Divisor given, mantissa by setFromDouble. A template so that an integer
  // mantissa never picks this constructor.
  template <std::floating_point F>
  Decimal(uint32_t divisor, F x) : divisor_(divisor) {
    setFromDouble(static_cast<double>(x));
  }

  constexpr uint32_t divisor() const { return divisor_; }
  constexpr int64_t mantissa() const { return mantissa_; }
  constexpr void setMantissa(int64_t mantissa) { mantissa_ = mantissa; }
  constexpr void setDivisor(uint32_t divisor) { divisor_ = divisor; }

  // Number of fraction digits: how often the divisor divides by 10 while
  // above 1 (1 gives 0, 100 gives 2).
  int digits() const;
  // Divisor := 10^n in 32-bit arithmetic (0 from n = 32 on); the mantissa is
  // kept. A negative n changes nothing.
  void setDigits(int n);

  // mantissa / divisor; the mantissa itself when the divisor is 0.
  double toDouble() const;
  // Mantissa from a double, divisor unchanged, always rounded half to even by
  // the first dropped digit after a first rounding to one extra digit.
  void setFromDouble(double x);

  Decimal& operator+=(Decimal other);
  Decimal& operator-=(Decimal other);
  friend Decimal operator+(Decimal a, Decimal b);
  friend Decimal operator-(Decimal a, Decimal b);

  // Equal representations, or toDouble values at most 2^-52 apart.
  friend bool operator==(Decimal a, Decimal b);
  // Exact at the larger of the two scales.
  friend bool operator<(Decimal a, Decimal b);
  friend bool operator>(Decimal a, Decimal b);
  friend bool operator<=(Decimal a, Decimal b) { return a == b || a < b; }
  friend bool operator>=(Decimal a, Decimal b) { return a == b || a > b; }

  // "123.45"; a group separator of 0 means no grouping ("1 234 567.89" with
  // a blank). Divisors 0 and 1 print the mantissa as an integer.
  std::string toString(char separator = '.', char groupSeparator = 0) const;

 private:
  uint32_t divisor_ = 100;
  int64_t mantissa_ = 0;
};
