/*
 * Parses duration texts into nanoseconds and prints them back. Parsing strips the sign, then adds
 * up number-unit pairs as an unsigned magnitude, checking each step against the int64 maximum
 * before the sign is applied. Printing goes the other way, picking a single small unit below one
 * second and hours, minutes and seconds from there on. Both work on the magnitude, so the sign is
 * handled in one place.
 */
#include "util/duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace quarnctl::util {

namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Names are compared whole, so the order of entries does not matter and "m" cannot match the start
// of "ms".
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) {
  return errorf("invalid duration \"{}\" (expected a number with a unit, e.g. 30s, 5m, 1h30m)", text);
}

}  // namespace

// Pairs may come in any order and may repeat, since they are only summed: "1h30m" adds 3600 s and
// 1800 s to give 5400 s. Errors quote the original text, sign included.
Result<Duration> parseDuration(std::string_view original) {
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(original));

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(isDigit(s.front()) || s.front() == '.')) return fail(invalid(original));
    // Integer part.
    uint64_t whole = 0;
    bool sawDigits = false;
    bool overflow = false;
    while (!s.empty() && isDigit(s.front())) {
      sawDigits = true;
      // Tested before multiplying, so that whole * 10 + 9 still fits. After an overflow the loop
      // goes on only to consume digits, and the value is discarded.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    if (overflow) return fail(invalid(original));
    // Fraction, kept as value/scale with enough precision for nanoseconds.
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && isDigit(s.front())) {
        sawDigits = true;
        // Digits past the eighteenth are consumed but no longer counted, which keeps frac within
        // 64 bits.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + static_cast<uint64_t>(s.front() - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    // Digits on either side of the point are enough: ".5s" and "1.s" pass, a lone "." does not.
    if (!sawDigits) return fail(invalid(original));
    // Unit.
    size_t unitLen = 0;
    while (unitLen < s.size() && !isDigit(s[unitLen]) && s[unitLen] != '.') ++unitLen;
    if (unitLen == 0) {
      return fail(
          errorf("missing unit in duration \"{}\" (use a unit such as s, m or h, e.g. {}s)", original, original));
    }
    std::string_view unitName = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return fail(errorf("unknown unit \"{}\" in duration \"{}\" (valid units are ns, us, ms, s, m and h)", unitName,
                         original));
    }
    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // 2562048h is refused.
    if (whole > kMax / unit->nanos) return fail(invalid(original));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "2.5m" frac is 5 and scale 10, so this adds 5 * 6000000000 ns, or 30 s, to the 120 s
      // already in v.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return fail(invalid(original));
    }
    // Neither operand exceeds the int64 maximum, so the unsigned sum cannot wrap before it is
    // checked.
    total += v;
    if (total > kMax) return fail(invalid(original));
  }
  int64_t signedTotal = static_cast<int64_t>(total);
  return Duration(negative ? -signedTotal : signedTotal);
}

Result<Duration> parseDurationOption(std::string_view option, std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return fail(errorf("{}: {}", option, d.error().message()));
  if (d->count() < 0) {
    return fail(errorf("{}: negative duration \"{}\" (use a positive duration, or 0 for none)", option, text));
  }
  return *d;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed.
std::string fixed(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  uint64_t whole = v / pow;
  uint64_t frac = v % pow;
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // Padding to prec digits keeps the leading zeros of the fraction: 1050000 with prec 6 leaves
    // 50000, written as "050000" and trimmed to give "1.05".
    std::string digits = fmt::format("{:0{}d}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}
}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Magnitude without overflowing on the most negative value.
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
      out = fixed(u, 3) + "\xc2\xb5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    // 90500000000 ns splits into 30500000000 ns and 1 minute, printed as "1m30.5s".
    uint64_t secsFrac = u % 60000000000ull;  // seconds part, in ns
    uint64_t totalMinutes = u / 60000000000ull;
    out = fixed(secsFrac, 9) + "s";
    if (totalMinutes > 0) {
      uint64_t minutes = totalMinutes % 60;
      uint64_t hours = totalMinutes / 60;
      out = fmt::format("{}m", minutes) + out;
      // Minutes are already in the text even when zero, hence "1h0m0s" for one hour.
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace quarnctl::util
