#include "kube/object_text.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace quarnctl::kube {

namespace {

// Where a value sits, for the one member that is left out.
enum class Place {
  Other,
  Object,    // the object itself: its "metadata" member is Metadata
  Metadata,  // its "managedFields" member is left out
};

class Compactor {
 public:
  explicit Compactor(std::string_view in) : in_(in) {}

  // Copies the value at the current position to `out` (nullptr: skips it).
  void value(std::string* out, Place place) {
    skipSpace();
    char c = peek();
    if (c == '{') {
      members(out, place);
    } else if (c == '[') {
      elements(out);
    } else if (c == '"') {
      put(out, string());
    } else {
      size_t start = pos_;
      while (pos_ < in_.size() && !isDelimiter(in_[pos_])) ++pos_;
      put(out, in_.substr(start, pos_ - start));
    }
  }

  // The compact text of the top-level object's member `key` (the last one).
  std::string member(std::string_view key, Place place) {
    std::string found;
    skipSpace();
    if (peek() != '{') return found;
    ++pos_;
    for (;;) {
      skipSpace();
      if (peek() != '"') break;  // '}' or the end
      bool wanted = keyIs(string(), key);
      skipSpace();
      ++pos_;  // ':'
      if (wanted) {
        found.clear();
        found.reserve(in_.size());
        value(&found, place);
      } else {
        value(nullptr, Place::Other);
      }
      skipSpace();
      if (peek() == ',') ++pos_;
    }
    return found;
  }

 private:
  void members(std::string* out, Place place) {
    ++pos_;
    put(out, "{");
    bool first = true;
    for (;;) {
      skipSpace();
      if (peek() != '"') break;
      std::string_view key = string();
      skipSpace();
      ++pos_;  // ':'
      if (place == Place::Metadata && keyIs(key, "managedFields")) {
        value(nullptr, Place::Other);
      } else {
        if (!first) put(out, ",");
        first = false;
        put(out, key);
        put(out, ":");
        value(out, place == Place::Object && keyIs(key, "metadata") ? Place::Metadata : Place::Other);
      }
      skipSpace();
      if (peek() == ',') ++pos_;
    }
    ++pos_;  // '}'
    put(out, "}");
  }

  void elements(std::string* out) {
    ++pos_;
    put(out, "[");
    for (bool first = true;; first = false) {
      skipSpace();
      if (peek() == ']' || pos_ >= in_.size()) break;
      if (!first) {
        put(out, ",");
        ++pos_;  // ','
      }
      value(out, Place::Other);
    }
    ++pos_;  // ']'
    put(out, "]");
  }

  // A string token, quotes included, as it came. Found by its closing quote,
  // the first one not escaped by an odd run of backslashes: most strings
  // have no escape, and memchr finds a quote faster than a loop over bytes.
  std::string_view string() {
    size_t start = pos_++;
    for (;;) {
      auto* quote = static_cast<const char*>(std::memchr(in_.data() + pos_, '"', in_.size() - pos_));
      if (quote == nullptr) {
        pos_ = in_.size();
        break;
      }
      size_t at = quote - in_.data();
      size_t backslashes = 0;
      while (at - backslashes > start && in_[at - backslashes - 1] == '\\') ++backslashes;
      pos_ = at + 1;
      if (backslashes % 2 == 0) break;
    }
    return in_.substr(start, pos_ - start);
  }

  // Whether a key token names `name`; a key written with escapes is decoded
  // first, as the parser that accepted it did.
  static bool keyIs(std::string_view token, std::string_view name) {
    if (token.size() < 2) return false;
    std::string_view raw = token.substr(1, token.size() - 2);
    if (raw.find('\\') == std::string_view::npos) return raw == name;
    auto decoded = nlohmann::json::parse(token, nullptr, false);
    return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
  }

  static bool isDelimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  static void put(std::string* out, std::string_view text) {
    if (out != nullptr) out->append(text);
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::string compactObjectText(std::string_view object) {
  std::string out;
  out.reserve(object.size());
  Compactor(object).value(&out, Place::Object);
  out.shrink_to_fit();
  return out;
}

std::string compactEventObjectText(std::string_view event) {
  std::string out = Compactor(event).member("object", Place::Object);
  out.shrink_to_fit();
  return out;
}

}  // namespace quarnctl::kube
