/*
 * Parses a comma-separated selector into terms and tests label maps against them. Parsing stops at
 * the first bad term and returns an error with code 400 instead of a partial selector. Matching
 * walks the terms in order and fails at the first unmet one, so terms combine as AND and an empty
 * selector matches everything.
 */
#include "testcluster/label_selector.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quarnctl::testcluster {

using util::trim;

namespace {

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// An empty value passes, so "a=" demands label a with an empty string.
bool validValue(std::string_view value) {
  for (char c : value) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

util::Result<LabelSelector> LabelSelector::parse(std::string_view text) {
  LabelSelector selector;
  if (trim(text).empty()) return selector;
  for (std::string_view part : util::split(text, ',')) {
    std::string_view term = trim(part);
    auto bad = [&] {
      return util::fail(
          util::Error(fmt::format("unable to parse requirement: invalid label selector term \"{}\"", term),
                      util::ErrorKind::Invalid)
              .withCode(400));
    };
    Term t;
    size_t pos;
    // Order matters: "a!=b" also contains '=', and so does "a==b", which a lone '=' search would
    // split into "a" and "=b", a value validValue refuses.
    if ((pos = term.find("!=")) != std::string_view::npos) {
      t = {std::string(trim(term.substr(0, pos))), Op::NotEquals, std::string(trim(term.substr(pos + 2)))};
    } else if ((pos = term.find("==")) != std::string_view::npos) {
      t = {std::string(trim(term.substr(0, pos))), Op::Equals, std::string(trim(term.substr(pos + 2)))};
    } else if ((pos = term.find('=')) != std::string_view::npos) {
      t = {std::string(trim(term.substr(0, pos))), Op::Equals, std::string(trim(term.substr(pos + 1)))};
    } else if (!term.empty() && term.front() == '!') {
      t = {std::string(trim(term.substr(1))), Op::NotExists, ""};
    } else {
      // An empty term lands here with an empty key, which validKey refuses.
      t = {std::string(term), Op::Exists, ""};
    }
    if (!validKey(t.key) || !validValue(t.value)) return bad();
    selector.terms_.push_back(std::move(t));
  }
  return selector;
}

bool LabelSelector::matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& t : terms_) {
    auto it = labels.find(t.key);
    switch (t.op) {
      case Op::Equals:
        if (it == labels.end() || it->second != t.value) return false;
        break;
      case Op::NotEquals:
        // A missing label satisfies "a!=b"; only an equal value fails it.
        if (it != labels.end() && it->second == t.value) return false;
        break;
      case Op::Exists:
        if (it == labels.end()) return false;
        break;
      case Op::NotExists:
        if (it != labels.end()) return false;
        break;
    }
  }
  return true;
}

}  // namespace quarnctl::testcluster
