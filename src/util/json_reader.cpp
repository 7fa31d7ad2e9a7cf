/*
 * Reads JSON text in one forward pass driven by the caller: begin a container, loop on
 * nextMember() or nextEntry(), and read or skip one value after each. `pos_` marks how far the
 * text is consumed, and `started_` has one flag per open container, telling whether a comma is
 * due. The first failure sticks and makes later steps return false. When `copy_` is set, the
 * tokens read are also appended to it without the whitespace between them, and leaveOutMember()
 * can drop a member from it. finish() checks that nothing is left open or unread.
 */
#include "util/json_reader.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quarnctl::util {

namespace {

// Bytes that stand for themselves inside a string: printable ASCII other
// than '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Where the run of plain bytes that begins at `pos` ends. Sixteen bytes are
// tested at a time (SSE2, which every x86-64 has): a byte ends the run when
// it is '"' or '\\', below 0x20 (signed compare: bytes from 0x80 on are
// negative and caught too).
size_t plainRunEnd(const unsigned char* bytes, size_t pos, size_t size) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  // Runs only while 16 whole bytes remain, so the load never reads past `size`; the table loop
  // below handles the rest.
  while (pos + 16 <= size) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first stop: a quote at
    // offset 3 and another at 9 give pos + 3.
    if (const int mask = _mm_movemask_epi8(stop); mask != 0)
      return pos + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && kPlain[bytes[pos]]) ++pos;
  return pos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The length of the UTF-8 sequence at `b` (b[0] >= 0x80): one whole,
// shortest-form sequence of a code point that is not a surrogate and at most
// U+10FFFF; 0 when it is not one.
size_t utf8Length(const unsigned char* b, size_t left) {
  // Tests the bound before the byte, so a sequence cut off by the end of the text gives 0. The
  // narrower limits passed for the second byte after E0 and F0 shut out overlong forms, after ED
  // surrogates, and after F4 code points above U+10FFFF.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && b[i] >= lo && b[i] <= hi;
  };
  unsigned char c = b[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // Left over are bytes that cannot begin a sequence: lone continuation bytes, C0 and C1
  // (overlong) and F5 upwards.
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `b`, or -1.
long hex4(const char* b, size_t left) {
  if (left < 4) return -1;
  long out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexValue(b[i]);
    if (v < 0) return -1;
    out = out << 4 | v;
  }
  return out;
}

// The length of the escape at `b` (b[0] is the backslash), a surrogate pair
// counted whole; 0 when it is not a valid one.
size_t escapeLength(const char* b, size_t left) {
  if (left < 2) return 0;
  switch (b[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  long cp = hex4(b + 2, left - 2);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return 0;
  if (cp < 0xD800 || cp > 0xDBFF) return 6;
  if (left < 8 || b[6] != '\\' || b[7] != 'u') return 0;
  long low = hex4(b + 8, left - 8);
  return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

// Expects a valid code point, as scanEscape() ensures. U+00E9 takes the two-byte form: 0xC0 | 3
// and 0x80 | 0x29, so C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of a number's text as a double, as strtod reads it (the text
// is short and not terminated, so it is copied).
double toDouble(std::string_view text) {
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::string_view jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "boolean";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
  }
  return "null";
}

std::string typeMismatch(std::string_view path, std::string_view expected, JsonKind got) {
  return fmt::format("{}: expected {}, got {}", path, expected, jsonKindName(got));
}

// The text is not copied: strings without escapes and numbers are handed out as views into it, so
// it must outlive them.
JsonReader::JsonReader(std::string_view text, size_t maxDepth) : in_(text), maxDepth_(maxDepth) {}

// Keeps the first message, with `pos_` as it stands, so callers must place `pos_` at the fault
// beforehand. Returns false so that it can end a method in one statement.
bool JsonReader::fail(std::string_view what) {
  if (!failed_) {
    failed_ = true;
    error_ = fmt::format("invalid JSON at byte {}: {}", pos_, what);
  }
  return false;
}

// Judges by the first byte alone and leaves `pos_` on it, which the methods that consume the value
// rely on. Null is also the answer after a failure, so a caller that gets Null must check
// `failed_` to tell the two apart.
JsonKind JsonReader::peek() {
  if (failed_) return JsonKind::Null;
  skipSpace();
  if (pos_ >= in_.size()) {
    fail("unexpected end of input");
    return JsonKind::Null;
  }
  switch (in_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    default:
      if (in_[pos_] == '-' || isDigit(in_[pos_])) return JsonKind::Number;
      fail("no value begins here");
      return JsonKind::Null;
  }
}

// Expects `pos_` on the bracket. `depth_` and `started_` grow together here and shrink together in
// afterValue().
bool JsonReader::enter() {
  if (depth_ >= maxDepth_) {
    // Set only when the depth is the first failure, so that it agrees with the message kept.
    if (!failed_) tooDeep_ = true;
    return fail(fmt::format("nested deeper than {} levels", maxDepth_));
  }
  ++depth_;
  copy(in_.substr(pos_, 1));
  ++pos_;
  started_.push_back(0);
  return true;
}

bool JsonReader::beginObject() {
  if (peek() != JsonKind::Object) return fail("expected an object");
  return enter();
}

bool JsonReader::beginArray() {
  if (peek() != JsonKind::Array) return fail("expected an array");
  return enter();
}

// Decides what follows in the open container: its end (`more` false), or another item, taking the
// comma when one came before. The comma is not copied here, since nextMember() and nextEntry()
// write their own.
bool JsonReader::afterValue(char close, bool& more) {
  skipSpace();
  if (pos_ >= in_.size()) return fail("unexpected end of input");
  char c = in_[pos_];
  if (c == close) {
    copy(in_.substr(pos_, 1));
    ++pos_;
    --depth_;
    started_.pop_back();
    more = false;
    return true;
  }
  // Nothing has been read in this container yet, so no comma is due. A stray one stays in place
  // and fails when a name or value is expected.
  if (!started_.back()) {
    more = true;
    return true;
  }
  if (c != ',') return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
  ++pos_;
  more = true;
  return true;
}

// Returns false both at the end of the object and on failure, so `failed_` must be checked after
// the loop. `key` may view `scratch_`, where the next string with an escape overwrites it; keep a
// copy if it is needed after reading the value.
bool JsonReader::nextMember(std::string_view& key) {
  if (failed_ || started_.empty()) return false;
  bool more = false;
  if (!afterValue('}', more) || !more) return false;
  started_.back() = 1;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return fail("expected a member name");
  if (copy_ != nullptr) {
    // Taken before the comma, so that cutting back to it removes the comma as well. With {"a":1
    // copied the mark is 6, and leaving out "b" restores just that text. If the first member is
    // left out, the copy ends in '{' again and the next gets no comma.
    memberMark_ = copy_->size();
    // The copy's last byte is its object's '{' until a member is kept.
    if (!copy_->empty() && copy_->back() != '{') copy_->push_back(',');
  }
  if (!scanString(key)) return false;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return fail("expected ':'");
  copy(":");
  ++pos_;
  return true;
}

bool JsonReader::nextEntry() {
  if (failed_ || started_.empty()) return false;
  bool more = false;
  if (!afterValue(']', more) || !more) return false;
  // Still the flag from before this entry, as it is set further down. For a first entry it is 0,
  // and an empty array has already been closed by afterValue().
  if (started_.back()) {
    // A ',' was taken: a value must follow, not the closing bracket.
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') return fail("expected a value");
  }
  if (copy_ != nullptr && !copy_->empty() && copy_->back() != '[') copy_->push_back(',');
  started_.back() = 1;
  return true;
}

// To be called right after nextMember(), before the value is read: there is one mark, and a member
// read inside the value would move it.
bool JsonReader::leaveOutMember() {
  std::string* out = copy_;
  if (out != nullptr) out->resize(memberMark_);
  // With no copy set, skip() checks the value without writing it. The pointer is put back even
  // when that fails.
  copy_ = nullptr;
  bool ok = skip();
  copy_ = out;
  return ok;
}

bool JsonReader::readString(std::string_view& value) {
  if (peek() != JsonKind::String) return fail("expected a string");
  return scanString(value);
}

// Gives a view into the input when the string has no escape, else into `scratch_`, which lasts
// until the next string with an escape. The copy receives the raw text, escapes and quotes
// included.
bool JsonReader::scanString(std::string_view& value) {
  ++pos_;  // the opening quote
  const size_t start = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t size = in_.size();
  // With escapes, the value is built in scratch_: the text since the last
  // escape is copied in one piece at the next one and at the end.
  size_t run = start;
  lastEscaped_ = false;
  for (;;) {
    pos_ = plainRunEnd(bytes, pos_, size);
    if (pos_ >= size) return fail("unterminated string");
    unsigned char c = bytes[pos_];
    if (c == '"') break;
    if (c == '\\') {
      // Cleared at the first escape only; later ones add to what is already decoded. For a\nb, the
      // "a" is appended, then the newline, and the "b" after the loop.
      if (!lastEscaped_) scratch_.clear();
      lastEscaped_ = true;
      scratch_.append(in_.data() + run, pos_ - run);
      if (!scanEscape()) return false;
      run = pos_;
    } else if (c < 0x20) {
      return fail("control character in a string");
    } else if (!scanUtf8()) {
      return false;
    }
  }
  if (lastEscaped_) {
    scratch_.append(in_.data() + run, pos_ - run);
    value = scratch_;
  } else {
    value = in_.substr(start, pos_ - start);
  }
  ++pos_;  // the closing quote
  // `start - 1` is the opening quote: for "ab" at byte 0, start is 1 and pos_ is now 4, so bytes 0
  // to 3 are copied.
  copy(in_.substr(start - 1, pos_ - start + 1));
  return true;
}

bool JsonReader::scanEscape() {
  // At the backslash; appends the decoded character to scratch_.
  if (pos_ + 1 >= in_.size()) return fail("unterminated string");
  char e = in_[pos_ + 1];
  pos_ += 2;
  switch (e) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    // Steps back so that the error names the byte of the backslash.
    default: pos_ -= 2; return fail("invalid escape");
  }
  auto hex4 = [this](uint32_t& out) {
    if (pos_ + 4 > in_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hexValue(in_[pos_ + i]);
      if (v < 0) return false;
      out = out << 4 | static_cast<uint32_t>(v);
    }
    pos_ += 4;
    return true;
  };
  uint32_t cp = 0;
  if (!hex4(cp)) return fail("invalid \\u escape");
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a low surrogate without a high one");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
      return fail("a high surrogate without a low one");
    }
    pos_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("a high surrogate without a low one");
    // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  appendUtf8(scratch_, cp);
  return true;
}

// Moves past the sequence without copying it: its bytes belong to the current run, which
// scanString() appends later.
bool JsonReader::scanUtf8() {
  const size_t length = utf8Length(reinterpret_cast<const unsigned char*>(in_.data()) + pos_, in_.size() - pos_);
  if (length == 0) return fail("invalid UTF-8");
  pos_ += length;
  return true;
}

bool JsonReader::readNumber(std::string_view& text) {
  if (peek() != JsonKind::Number) return fail("expected a number");
  return scanNumber(text);
}

bool JsonReader::scanNumber(std::string_view& text) {
  std::string_view fault;
  const size_t end = numberEnd(pos_, fault);
  if (!fault.empty()) {
    // On a fault, `end` is the place to report, so it goes into `pos_` before fail() reads it.
    pos_ = end;
    return fail(fault);
  }
  text = in_.substr(pos_, end - pos_);
  pos_ = end;
  copy(text);
  return true;
}

// Changes no state, so that scanNumber() and skipQuickly() share one grammar. Returns the end of
// the number or, with `fault` set, the byte to blame.
size_t JsonReader::numberEnd(size_t pos, std::string_view& fault) const {
  const size_t start = pos;
  auto digits = [&] {
    const size_t from = pos;
    while (pos < in_.size() && isDigit(in_[pos])) ++pos;
    return pos > from;
  };
  auto invalid = [&] {
    fault = "invalid number";
    return pos;
  };
  if (in_[pos] == '-') ++pos;
  // A leading 0 stands alone: in 01 the number ends after the 0, and the 1 is refused by whoever
  // reads on.
  if (pos < in_.size() && in_[pos] == '0') {
    ++pos;
  } else if (!digits()) {
    return invalid();
  }
  bool integral = true;
  if (pos < in_.size() && in_[pos] == '.') {
    ++pos;
    integral = false;
    if (!digits()) return invalid();
  }
  if (pos < in_.size() && (in_[pos] == 'e' || in_[pos] == 'E')) {
    ++pos;
    integral = false;
    if (pos < in_.size() && (in_[pos] == '+' || in_[pos] == '-')) ++pos;
    if (!digits()) return invalid();
  }
  // What does not fit a 64-bit integer is read as a double, which must be
  // finite: 1e400 is refused, as our JSON library refuses it.
  if ((!integral || pos - start > 18) && !std::isfinite(toDouble(in_.substr(start, pos - start)))) {
    fault = "number out of range";
    return start;
  }
  return pos;
}

bool JsonReader::literal(std::string_view word) {
  // Compares just the word's length: in "truex" the x is left for the next step to refuse.
  if (in_.substr(pos_, word.size()) != word) return fail("invalid literal");
  copy(word);
  pos_ += word.size();
  return true;
}

bool JsonReader::readBool(bool& value) {
  if (peek() != JsonKind::Bool) return fail("expected a boolean");
  // The first letter picks the word and literal() checks the rest, so `value` counts only when
  // true is returned.
  value = in_[pos_] == 't';
  return literal(value ? "true" : "false");
}

bool JsonReader::readNull() {
  if (peek() != JsonKind::Null) return fail("expected null");
  return literal("null");
}

bool JsonReader::skip() {
  if (failed_) return false;
  // Lies before any leading whitespace, which skipQuickly() reports through `spaced`; the raw text
  // is then not copied.
  const size_t start = pos_;
  bool spaced = false;
  if (!skipQuickly(spaced)) return false;
  // Servers send JSON without whitespace: the copy is then the text itself.
  if (copy_ == nullptr || !spaced) {
    copy(in_.substr(start, pos_ - start));
    return true;
  }
  // The text has passed the check and is read again token by token, since each token adds itself
  // to the copy without the whitespace around it.
  pos_ = start;
  return skipStepwise();
}

// Checks one whole value in a loop rather than by recursion, with a local position; `pos_` moves
// when the value ends or a fault is found. `spaced` is set when whitespace was passed on the way.
bool JsonReader::skipQuickly(bool& spaced) {
  const char* const text = in_.data();
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t size = in_.size();
  size_t p = pos_;
  std::string_view why;            // what was wrong at p
  std::string& open = skipStack_;  // '{' or '[' per container entered
  open.clear();
  auto space = [&] {
    const size_t from = p;
    while (p < size && isSpace(text[p])) ++p;
    spaced |= p != from;
  };
  auto string = [&] {
    ++p;  // the opening quote
    for (;;) {
      p = plainRunEnd(bytes, p, size);
      if (p >= size) {
        why = "unterminated string";
        return false;
      }
      const unsigned char c = bytes[p];
      if (c == '"') {
        ++p;
        return true;
      }
      // Zero stands for an invalid sequence in all three cases; the message is chosen afterwards
      // from the same byte.
      const size_t length = c == '\\'  ? escapeLength(text + p, size - p)
                            : c < 0x20 ? 0
                                       : utf8Length(bytes + p, size - p);
      if (length == 0) {
        why = c == '\\' ? "invalid escape" : c < 0x20 ? "control character in a string" : "invalid UTF-8";
        return false;
      }
      p += length;
    }
  };
  auto key = [&] {
    space();
    if (p >= size || text[p] != '"') {
      why = "expected a member name";
      return false;
    }
    if (!string()) return false;
    space();
    if (p >= size || text[p] != ':') {
      why = "expected ':'";
      return false;
    }
    ++p;
    return true;
  };
  auto word = [&](std::string_view w) {
    if (in_.substr(p, w.size()) != w) {
      why = "invalid literal";
      return false;
    }
    p += w.size();
    return true;
  };
  auto failed = [&] {
    pos_ = p;
    // An empty `why` means that no rule was named: the text ran out, or a byte came that begins no
    // value.
    if (why.empty()) why = p >= size ? "unexpected end of input" : "no value begins here";
    return fail(why);
  };
  for (;;) {
    space();
    if (p >= size) return failed();
    const char c = text[p];
    bool ok = true;
    if (c == '{' || c == '[') {
      // Counts the caller's open containers as well, matching enter(): with a limit of 3 and two
      // open, the second bracket of [[1]] is refused.
      if (depth_ + open.size() >= maxDepth_) {
        pos_ = p;
        tooDeep_ = true;
        return fail(fmt::format("nested deeper than {} levels", maxDepth_));
      }
      open.push_back(c);
      ++p;
      space();
      // An empty container is a finished value and goes on to the closing loop. Otherwise the next
      // round reads the first value, after its key in an object.
      if (p < size && text[p] == (c == '{' ? '}' : ']')) {
        ++p;
        open.pop_back();
      } else if (c == '{') {
        if (!key()) return failed();
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      ok = string();
    } else if (c == 't') {
      ok = word("true");
    } else if (c == 'f') {
      ok = word("false");
    } else if (c == 'n') {
      ok = word("null");
    } else if (c == '-' || isDigit(c)) {
      p = numberEnd(p, why);
      ok = why.empty();
    } else {
      ok = false;
    }
    if (!ok) return failed();
    // After a value: close what ends here, then the next member or entry.
    for (;;) {
      // Tested before space(), so whitespace after the value is neither consumed nor counted in
      // `spaced`.
      if (open.empty()) {
        pos_ = p;
        return true;
      }
      space();
      if (p >= size) return failed();
      const char close = open.back() == '{' ? '}' : ']';
      if (text[p] == close) {
        ++p;
        open.pop_back();
        continue;
      }
      if (text[p] != ',') {
        why = close == '}' ? "expected ',' or '}'" : "expected ',' or ']'";
        return failed();
      }
      ++p;
      // In an array, a closing bracket after the comma fails in the next round, as it begins no
      // value.
      if (open.back() == '{' && !key()) return failed();
      break;
    }
  }
}

// Recurses once per nested level, which enter() keeps within `maxDepth_`. The values are dropped;
// reading them is what fills the copy.
bool JsonReader::skipStepwise() {
  switch (peek()) {
    case JsonKind::Object: {
      if (!beginObject()) return false;
      for (std::string_view key; nextMember(key);) {
        if (!skipStepwise()) return false;
      }
      // The loop also ends when nextMember() fails, so the flag decides.
      return !failed_;
    }
    case JsonKind::Array:
      if (!beginArray()) return false;
      while (nextEntry()) {
        if (!skipStepwise()) return false;
      }
      return !failed_;
    case JsonKind::String: {
      std::string_view ignored;
      return readString(ignored);
    }
    case JsonKind::Number: {
      std::string_view ignored;
      return readNumber(ignored);
    }
    case JsonKind::Bool: {
      bool ignored = false;
      return readBool(ignored);
    }
    case JsonKind::Null: return !failed_ && readNull();
  }
  return false;
}

bool JsonReader::finish() {
  if (failed_) return false;
  // A container is still open, so the caller stopped before its end.
  if (!started_.empty()) return fail("unexpected end of input");
  skipSpace();
  if (pos_ != in_.size()) return fail("unexpected text after the value");
  return true;
}

std::optional<std::int64_t> jsonInt64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: for 3.0, from_chars stops at the point, and the double below
  // gives 3.
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  // A fraction, an exponent or an integer beyond int64: as a double, which
  // counts when it is integral and in range (-2^63 and 2^63 are exact).
  const double d = toDouble(text);
  // Negated so that NaN is refused too, and placed before the cast, which needs a value in range.
  // 9223372036854775808 is exactly 2^63 and gives nullopt.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace quarnctl::util
