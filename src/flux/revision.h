// Revisions as the Flux controllers write them (`main@sha1:<hex>`,
// `latest@sha256:<hex>`, `sha256:<hex>`, the older `main/<hex>`), and the
// revision a user expects: either one such revision in full, matched
// exactly, or a commit hash or digest, or a prefix of one, matched against
// the hash part of a revision.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarnctl::flux {

class ExpectedRevision {
 public:
  // Refuses anything that is neither a full revision nor at least 7 hex
  // characters, with an error that lists the accepted forms.
  static util::Result<ExpectedRevision> Parse(std::string_view text);

  // Whether a revision reported by a controller is this one. An empty
  // revision (not reported yet) never matches.
  bool Matches(std::string_view revision) const;
  // As given on the command line.
  const std::string& Text() const { return text_; }
  // The short display form: the hash shortened as the Flux CLI does.
  std::string Short() const;

 private:
  std::string text_;
  bool full_ = false;  // a whole revision, matched exactly; otherwise a hash prefix (lower case)
};

// What follows the last ':' of a revision, or for the older `<branch>/<hash>`
// form the last '/'; the whole text when it has neither.
std::string_view revisionHash(std::string_view revision);

// The revision with every run of 40 to 128 hex characters cut to its first
// 8, which is how the Flux CLI shows revisions: "main@sha1:4e1243bd".
std::string ShortRevision(std::string_view revision);

}  // namespace quarnctl::flux
