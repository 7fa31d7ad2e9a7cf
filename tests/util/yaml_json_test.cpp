/*
 * Checks how YAML text becomes JSON values through parseYamlStream, which yields one value per
 * document, and parseYaml, which yields a single value. Both return a result that is tested for
 * success before it is dereferenced, and failures are matched on a fragment of the error message.
 */
#include "util/yaml_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quarnctl::util;

TEST(YamlJson, ReadsTypedScalarsAndStreams) {
  // Quoting decides the type: "1" and 'yes' stay strings. The two adjacent --- markers enclose an
  // empty document, which counts as a null entry, hence three.
  auto docs = parseYamlStream("a: 1\nb: \"1\"\nc: true\nd: ~\ne: [x, 2.5]\nf: 'yes'\n---\n---\nname: two\n");
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  const auto& d = (*docs)[0];
  EXPECT_EQ(d["a"], 1);
  EXPECT_EQ(d["b"], "1");
  EXPECT_EQ(d["c"], true);
  EXPECT_TRUE(d["d"].is_null());
  EXPECT_EQ(d["e"][1], 2.5);
  EXPECT_EQ(d["f"], "yes");
  EXPECT_TRUE((*docs)[1].is_null());
  EXPECT_EQ((*docs)[2]["name"], "two");
}

TEST(YamlJson, BoundsAliasExpansionAndReportsSyntaxErrors) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each key lists the previous anchor ten times, so a holds 10 scalars, b 100, and j would expand
  // to 10^10 from a short input.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  auto r = parseYaml(bomb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("expands to more than"), std::string::npos);

  auto bad = parseYaml("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid YAML"), std::string::npos);
}

// yaml-cpp keeps bytes that are not UTF-8 in its scalars; such a string in a
// JSON value makes dump() throw later, far from the input.
TEST(YamlJson, RefusesTextThatIsNotUtf8) {
  // A stray continuation byte, an invalid byte in a key, and an encoded surrogate (U+D800).
  for (std::string text : {"name: po\x97\x97\n", "\xff: x\n", "a: \xed\xa0\x80\n"}) {
    auto r = parseYamlStream(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find("not valid UTF-8"), std::string::npos);
  }
  // The YAML escape \x97 names code point U+0097, so it becomes the bytes C2 97 and is accepted,
  // unlike a raw 97 byte.
  auto escaped = parseYaml("a: \"\\x97 \xc3\xa9\"\n");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["a"].dump(), "\"\xc2\x97 \xc3\xa9\"");
}

// yaml-cpp's parser loops for ever on a ',' at the top level of a document.
TEST(YamlJson, RefusesATopLevelCommaInsteadOfHanging) {
  for (std::string text : {",", ",--\n", "\"x\",", "--- ,", "a: 1\n---\n[a],\n"}) {
    auto r = parseYamlStream(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find("unexpected ','"), std::string::npos) << r.error().message();
  }
  // Commas inside a flow sequence must still pass; the empty first and last documents count too.
  auto fine = parseYamlStream("---\n---\na: [1, 2]\n---\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->size(), 3u);
}
