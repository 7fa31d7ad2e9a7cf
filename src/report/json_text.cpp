#include "report/json_text.h"

#include <nlohmann/json.hpp>

namespace quarnctl::report {

namespace {

// Outside strings JSON text never holds these characters, so escaping every
// occurrence in the whole text changes only string contents.
std::string escapeForScript(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string encodeValue(const nlohmann::json& value) {
  return escapeForScript(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

util::Result<std::string> encodeObjects(const std::vector<nlohmann::json>& objects) {
  try {
    if (objects.empty()) return std::string("[]");
    // Each object is written on its own, one level deeper, rather than copied
    // into one array: the list can hold thousands of large objects. Line
    // feeds in the dump are all indentation (those in strings are escaped).
    std::string text = "[\n";
    for (size_t i = 0; i < objects.size(); ++i) {
      // Invalid UTF-8 becomes U+FFFD instead of failing the whole report.
      std::string one = objects[i].dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
      text += ' ';
      for (char c : one) {
        text += c;
        if (c == '\n') text += ' ';
      }
      text += i + 1 < objects.size() ? ",\n" : "\n";
    }
    text += ']';
    return escapeForScript(text);
  } catch (const nlohmann::json::exception& e) {
    return util::fail(e.what());
  }
}

}  // namespace quarnctl::report
