/*
 * Turns YAML text into JSON values in steps: a UTF-8 check, a dry parse that catches text on which
 * yaml-cpp makes no progress, and the real load, whose nodes Converter then walks recursively. One
 * Converter serves the whole stream, so its node count covers the documents together. Failures
 * come back as a Result with a message, and parseYaml() narrows the stream to a single document.
 */
#include "util/yaml_json.h"

#include <charconv>
#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "util/neutralise.h"

namespace quarnctl::util {

namespace {

using json = nlohmann::json;

// yaml-cpp 0.7 never ends on a ',' at the top level of a document (",",
// "\"x\",", "--- ,"): its parser hands out the same empty document again and
// again without consuming the token, and YAML::LoadAll collects them until
// memory runs out. This pass notices a document that starts where the
// previous one started and refuses the text before LoadAll sees it.
class ProgressCheck : public YAML::EventHandler {
 public:
  // Not derived from std::exception, so the handlers in endsOn() can tell it from a syntax error.
  struct Stuck {};

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (mark.pos == lastStart_) throw Stuck{};
    lastStart_ = mark.pos;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  static bool endsOn(std::string_view text) {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    ProgressCheck check;
    try {
      while (parser.HandleNextDocument(check)) {
      }
    } catch (const Stuck&) {
      return false;
    } catch (const std::exception&) {
      // Syntax errors are reported by the parse that follows.
    }
    return true;
  }

 private:
  // -1 matches no position, so a first document at position 0 passes.
  int lastStart_ = -1;
};

struct Converter {
  YamlLimits limits;
  size_t nodes = 0;
  std::string error;

  bool count() {
    // The count goes up before the test, so exactly maxNodes values pass. A node reached through
    // several aliases is counted at each visit, which is what bounds the expansion.
    if (++nodes > limits.maxNodes) {
      error = "YAML document expands to more than " + std::to_string(limits.maxNodes) + " nodes";
      return false;
    }
    return true;
  }

  static json scalar(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    // yaml-cpp gives plain scalars the tag "?", so a bare 123 goes on to the number tests while a
    // quoted "123" stays a string.
    if (node.Tag() != "?") return s;  // quoted or explicitly tagged: text
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars takes a minus sign but no plus, so "+5" is read from its second character.
    const char* start = (*b == '+') ? b + 1 : b;
    int64_t i = 0;
    // Both tests are needed: "12ab" parses as 12 but stops early, and a number beyond int64_t
    // reports an error and goes on to the double parse below.
    if (auto [p, ec] = std::from_chars(start, e, i); ec == std::errc() && p == e) return i;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      int base = s[1] == 'x' ? 16 : 8;
      // Reads past the prefix: 0x1F gives 31 and 0o17 gives 15.
      if (auto [p, ec] = std::from_chars(b + 2, e, i, base); ec == std::errc() && p == e) return i;
    }
    // This filter keeps words such as "nan" away from from_chars, which would take them as
    // doubles. Text without a digit, such as "-" or "...", stays a string.
    bool numeric = false;
    for (char c : s) {
      if ((c >= '0' && c <= '9'))
        numeric = true;
      else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E')
        return s;
    }
    double d = 0;
    if (numeric) {
      if (auto [p, ec] = std::from_chars(start, e, d); ec == std::errc() && p == e) return d;
    }
    if (s == ".inf" || s == ".Inf" || s == "+.inf") return std::numeric_limits<double>::infinity();
    return s;
  }

  bool convert(const YAML::Node& node, json& out, size_t depth) {
    if (!count()) return false;
    // The root has depth 0, so with a maxDepth of 256 a value 256 levels below it still passes.
    if (depth > limits.maxDepth) {
      error = "YAML document nests deeper than " + std::to_string(limits.maxDepth) + " levels";
      return false;
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: out = nullptr; return true;
      case YAML::NodeType::Scalar: out = scalar(node); return true;
      case YAML::NodeType::Sequence:
        out = json::array();
        for (const auto& item : node) {
          json v;
          if (!convert(item, v, depth + 1)) return false;
          out.push_back(std::move(v));
        }
        return true;
      case YAML::NodeType::Map:
        out = json::object();
        for (const auto& kv : node) {
          // JSON keys are strings: the key 1 becomes "1", and a sequence or map used as a key is
          // written back as YAML text. When two keys end up equal, the later value replaces the
          // earlier one.
          std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
          json v;
          if (!convert(kv.second, v, depth + 1)) return false;
          out[key] = std::move(v);
        }
        return true;
    }
    return true;
  }
};

}  // namespace

Result<std::vector<json>> parseYamlStream(std::string_view text, YamlLimits limits) {
  // yaml-cpp passes bytes that are not UTF-8 through into its scalars; as
  // JSON strings they would make every later dump() throw.
  if (!isValidUtf8(text)) return fail(Error("invalid YAML: the text is not valid UTF-8"));
  if (!ProgressCheck::endsOn(text)) return fail(Error("invalid YAML: unexpected ',' at the top level of a document"));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(errorf("invalid YAML: {}", e.what()));
  } catch (const std::exception& e) {
    return fail(errorf("invalid YAML: {}", e.what()));
  }
  Converter conv;
  conv.limits = limits;
  std::vector<json> out;
  out.reserve(docs.size());
  for (const auto& doc : docs) {
    json v;
    try {
      // A limit is reported by false with conv.error set; exceptions from yaml-cpp take the other
      // way out, through the catch below.
      if (!conv.convert(doc, v, 0)) return fail(Error(conv.error));
    } catch (const std::exception& e) {
      return fail(errorf("invalid YAML: {}", e.what()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<json> parseYaml(std::string_view text, YamlLimits limits) {
  auto docs = parseYamlStream(text, limits);
  if (!docs) return fail(docs.error());
  if (docs->empty()) return json(nullptr);
  if (docs->size() > 1) return fail(Error("expected one YAML document, found several"));
  return std::move(docs->front());
}

}  // namespace quarnctl::util
