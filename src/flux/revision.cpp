/*
 * Decides whether a revision reported for an object is the one the user asked for. Parse sorts the
 * input into a full revision, kept letter for letter, or a bare run of hex digits, kept in lower
 * case. Matches relies on that split: it compares the first kind whole and the second with the
 * start of the reported hash.
 */
#include "flux/revision.h"

#include <algorithm>

#include "util/text.h"

namespace quarnctl::flux {

namespace {

constexpr size_t kMinPrefix = 7;
constexpr size_t kShortHash = 8;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allHex(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isHex); }

// A reference name (branch, tag) as it may stand before '@': printable, no
// white space.
bool plausibleRef(std::string_view ref) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and a non-ASCII
  // branch name would be refused.
  return std::ranges::all_of(ref, [](char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; });
}

// `[<ref>@]sha1:<40 hex>` or `[<ref>@]sha256:<64 hex>`.
bool isFullRevision(std::string_view text) {
  std::string_view ref;
  std::string_view digest = text;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    ref = text.substr(0, at);
    digest = text.substr(at + 1);
    // An empty reference needs its own test, since all_of is true for an empty range.
    if (ref.empty() || !plausibleRef(ref)) return false;
  }
  auto colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algorithm = digest.substr(0, colon);
  std::string_view hash = digest.substr(colon + 1);
  size_t want = algorithm == "sha1" ? 40 : algorithm == "sha256" ? 64 : 0;
  return want != 0 && hash.size() == want && allHex(hash);
}

}  // namespace

util::Result<ExpectedRevision> ExpectedRevision::Parse(std::string_view text) {
  ExpectedRevision out;
  out.text_ = std::string(text);
  if (isFullRevision(text)) {
    out.full_ = true;
    return out;
  }
  if (text.size() >= kMinPrefix && text.size() <= 128 && allHex(text)) {
    // Matches lowers only the reported side, so the stored prefix must be lower case already.
    out.text_ = util::toLower(text);
    return out;
  }
  return util::fail(
      fmt::format("invalid revision \"{}\": expected a revision as sources report it (main@sha1:<40 hex>, "
                  "sha1:<40 hex>, latest@sha256:<64 hex>, sha256:<64 hex>), or a commit hash or digest, or a "
                  "prefix of one of at least {} hex characters",
                  text, kMinPrefix),
      util::ErrorKind::Invalid);
}

bool ExpectedRevision::Matches(std::string_view revision) const {
  if (revision.empty()) return false;
  if (full_) return revision == text_;
  std::string_view hash = revisionHash(revision);
  // Keeps the loop below within the hash.
  if (hash.size() < text_.size()) return false;
  // Asked for every object after every batch of changes: no allocation.
  for (size_t i = 0; i < text_.size(); ++i) {
    char c = hash[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != text_[i]) return false;
  }
  return true;
}

std::string ExpectedRevision::Short() const { return ShortRevision(text_); }

std::string_view revisionHash(std::string_view revision) {
  // The colon is tried first, so a slash in a branch name does no harm: "feature/x@sha1:4e12"
  // gives "4e12".
  auto cut = revision.rfind(':');
  if (cut == std::string_view::npos) cut = revision.rfind('/');
  return cut == std::string_view::npos ? revision : revision.substr(cut + 1);
}

std::string ShortRevision(std::string_view revision) {
  std::string out;
  out.reserve(revision.size());
  size_t i = 0;
  while (i < revision.size()) {
    size_t run = 0;
    while (i + run < revision.size() && isHex(revision[i + run])) ++run;
    if (run == 0) {
      out += revision[i++];
      continue;
    }
    // Shorter runs are copied whole, such as the "a" in "main" or in "sha1".
    out.append(revision.substr(i, run >= 40 && run <= 128 ? kShortHash : run));
    i += run;
  }
  return out;
}

}  // namespace quarnctl::flux
