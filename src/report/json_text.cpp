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

util::Result<std::string> encodeObjects(const std::vector<nlohmann::json>& objects) {
  try {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& o : objects) array.push_back(o);
    // Invalid UTF-8 becomes U+FFFD instead of failing the whole report.
    return escapeForScript(array.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const nlohmann::json::exception& e) {
    return util::fail(e.what());
  }
}

}  // namespace quarnctl::report
