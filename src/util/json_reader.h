// A pull reader of JSON text that comes from outside the program: it checks
// the text as strictly as our JSON library's parser does (grammar, UTF-8,
// escapes, numbers that fit a double) and bounds its depth, while the caller
// takes the few values it needs as the reader passes them. Nothing is built
// per value: strings without escapes are views of the text itself.
//
// Stricter than our JSON library on one point: a NUL byte is refused
// wherever it stands, where the library takes it for the end of the text.
//
// Every call after an error does nothing and reports failure; error() says
// what was wrong and at which byte. Reading a whole text:
//
//   JsonReader r(text, maxDepth);
//   if (r.beginObject()) {
//     for (std::string_view key; r.nextMember(key);) {
//       if (key == "name" && r.peek() == JsonKind::String) r.readString(name); else r.skip();
//     }
//   }
//   bool ok = r.finish();
//
// Copy-out: given a buffer (copyTo), the reader appends every token it
// passes to it, without the whitespace between them and with strings and
// numbers as they came (escapes kept). A member can be left out of the copy
// (leaveOutMember): one pass both reads a text and writes its compact form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnctl::util {

enum class JsonKind { Null, Bool, Number, String, Object, Array };

// "null", "boolean", "number", "string", "object", "array": the names our
// JSON library gives its types, so that messages read the same.
std::string_view jsonKindName(JsonKind kind);

// "spec.suspend: expected a boolean, got string", as our JSON library's
// readers name a value of another type than expected.
std::string typeMismatch(std::string_view path, std::string_view expected, JsonKind got);

class JsonReader {
 public:
  // `maxDepth`: how many arrays and objects may nest ("[]" is one level).
  JsonReader(std::string_view text, size_t maxDepth);

  // The kind of the next value. At a byte that begins no value the reader
  // fails and the answer is Null.
  JsonKind peek();

  // Objects: beginObject() takes the '{'; each nextMember() takes the next
  // key and its ':' (the value is then read or skipped by the caller) and
  // answers false after the closing '}'.
  bool beginObject();
  bool nextMember(std::string_view& key);
  // Arrays: the same with entries.
  bool beginArray();
  bool nextEntry();

  // Scalars, each of the kind peek() announced. A string with escapes is
  // decoded into a buffer of the reader's: its view lasts until the next
  // string is read.
  bool readString(std::string_view& value);
  // The number's text as it came, e.g. "3", "-1.5e3".
  bool readNumber(std::string_view& text);
  bool readBool(bool& value);
  bool readNull();
  // Any value, checked all the same.
  bool skip();

  // From now on, tokens passed are appended to `out` (nullptr: no longer).
  void copyTo(std::string* out) { copy_ = out; }
  // Passes over the value of the member nextMember() just took and takes the
  // member out of the copy.
  bool leaveOutMember();

  // After the top-level value: only whitespace may follow.
  bool finish();

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Whether it failed because the text nests deeper than allowed.
  bool tooDeep() const { return tooDeep_; }
  // The offset of the next byte to read.
  size_t offset() const { return pos_; }
  // Whether the last string read had escapes (its view is then not of the text).
  bool lastStringEscaped() const { return lastEscaped_; }

 private:
  bool fail(std::string_view what);
  // Called before every token, and texts without whitespace are the common
  // case: defined here so that the test of one byte is inlined.
  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t'))
      ++pos_;
  }
  bool enter();
  // After a value inside a container: ',' or the closing byte.
  bool afterValue(char close, bool& more);
  bool scanString(std::string_view& value);
  bool scanEscape();
  bool scanUtf8();
  bool scanNumber(std::string_view& text);
  // Where the number at `pos` ends; where it fails, with `fault` set.
  size_t numberEnd(size_t pos, std::string_view& fault) const;
  // Passes over a whole value in one loop, without recursion, checking it as
  // the steps do. `spaced`: whitespace stood between its tokens.
  bool skipQuickly(bool& spaced);
  // The same with the steps, which copy token by token.
  bool skipStepwise();
  bool literal(std::string_view word);
  void copy(std::string_view token) {
    if (copy_ != nullptr) copy_->append(token);
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t maxDepth_;
  // Per open container: whether its first member or entry was taken.
  std::string started_;
  std::string scratch_;
  std::string skipStack_;
  std::string* copy_ = nullptr;
  // Where the copy stood before the last member's ',' and name.
  size_t memberMark_ = 0;
  bool lastEscaped_ = false;
  bool failed_ = false;
  bool tooDeep_ = false;
  std::string error_;
};

// The rule for integers everywhere in the program: a number without a
// fraction that fits int64. 3.0 counts, as encoders in other languages
// write integers that way; 1.5 and 1e400 do not.
std::optional<std::int64_t> jsonInt64(std::string_view numberText);

}  // namespace quarnctl::util
