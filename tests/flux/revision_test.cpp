/*
 * Pins how an expected revision typed by a user is parsed, compared with the revision an object
 * reports, and shortened for display. Parse accepts either a full revision with a named hash or a
 * bare hex prefix, and which of the two it was decides how strict Matches is: a full revision must
 * be equal, a prefix is compared with the hash part alone. ShortRevision is tested separately, on
 * plain strings.
 */
#include "flux/revision.h"

#include <gtest/gtest.h>

namespace quarnctl::flux {
namespace {

const std::string kSha1 = "4e1243bd22c66e76c2ba9eddc1f91394e57f9f83";
const std::string kSha256 = "7f8e2d41c0b2ad3c8e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f";

// The wrong lengths matter as much as the wrong shapes: sha1 with 39 digits, sha256 with only 40,
// and 129 letters that are all valid hex yet too long.
TEST(ExpectedRevision, RefusesWhatIsNeitherARevisionNorAHashPrefix) {
  for (const std::string& text :
       {std::string(""), std::string("main"), std::string("4e1243"),  // six hex: too short to be unique
        std::string("4e1243bz"), "main@sha1:" + kSha1.substr(0, 39), "main@md5:" + kSha1, "@sha1:" + kSha1,
        "main@sha256:" + kSha1, "sha1:" + kSha256, std::string("main@sha1:"), "ma in@sha1:" + kSha1,
        std::string(129, 'a'), std::string("6.0.3")}) {
    auto parsed = ExpectedRevision::Parse(text);
    // Stops the test here, since the lines below read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().message().find("main@sha1:<40 hex>"), std::string::npos) << parsed.error().message();
    EXPECT_TRUE(util::isKind(parsed.error(), util::ErrorKind::Invalid));
  }
}

struct MatchCase {
  std::string expected;
  std::string reported;
  bool matches;
};

// Prefixes ignore case, so 4E1243BD matches a hash starting 4e1243bd, while a sha1 prefix fails
// against a sha256 value.
TEST(ExpectedRevision, MatchesFullRevisionsExactlyAndHashesByTheirHashPart) {
  const std::vector<MatchCase> cases = {
      {"main@sha1:" + kSha1, "main@sha1:" + kSha1, true},
      {"main@sha1:" + kSha1, "dev@sha1:" + kSha1, false},  // same commit on another branch is not this revision
      {"main@sha1:" + kSha1, "sha1:" + kSha1, false},
      {"sha1:" + kSha1, "sha1:" + kSha1, true},
      {"latest@sha256:" + kSha256, "latest@sha256:" + kSha256, true},
      {"sha256:" + kSha256, "latest@sha256:" + kSha256, false},
      {kSha1, "main@sha1:" + kSha1, true},
      {kSha1.substr(0, 7), "v1.2.0@sha1:" + kSha1, true},
      {kSha1.substr(0, 7), "main/" + kSha1, true},  // the older form
      {kSha1.substr(0, 7), "sha1:" + kSha1, true},
      {"4E1243BD", "main@sha1:" + kSha1, true},
      {kSha256.substr(0, 12), "sha256:" + kSha256, true},
      {kSha1.substr(0, 8), "main@sha1:" + kSha256, false},
      {kSha1.substr(0, 8), "", false},                                          // nothing reported yet
      {kSha1 + "00", "main@sha1:" + kSha1, false},                              // longer than the hash
      {kSha1.substr(0, 7), kSha1.substr(0, 7) + "-dirty@sha1:0000000", false},  // hash part only, not the ref
  };
  for (const auto& c : cases) {
    auto expected = ExpectedRevision::Parse(c.expected);
    ASSERT_TRUE(expected) << c.expected << ": " << expected.error().message();
    EXPECT_EQ(expected->Matches(c.reported), c.matches) << c.expected << " against " << c.reported;
  }
}

TEST(ShortRevision, CutsLongHexRunsToEightAsTheFluxCliDoes) {
  EXPECT_EQ(ShortRevision("main@sha1:" + kSha1), "main@sha1:4e1243bd");
  EXPECT_EQ(ShortRevision("latest@sha256:" + kSha256), "latest@sha256:7f8e2d41");
  EXPECT_EQ(ShortRevision("main/" + kSha1), "main/4e1243bd");
  EXPECT_EQ(ShortRevision("6.0.3+7f8e2d41c0b2"), "6.0.3+7f8e2d41c0b2");  // 12 hex stay whole
  // Seven digits are already shorter than the cut and are neither padded nor changed.
  EXPECT_EQ(ShortRevision("4e1243b"), "4e1243b");
  EXPECT_EQ(ShortRevision(""), "");
}

}  // namespace
}  // namespace quarnctl::flux
