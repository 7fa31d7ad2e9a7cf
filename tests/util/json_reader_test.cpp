#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "util/json_reader.h"

using namespace quarnctl::util;

namespace {

// Reads a whole text, checking every value, as the program checks what a
// server sends.
bool readsWhole(std::string_view text, size_t maxDepth = 64) {
  JsonReader r(text, maxDepth);
  return r.skip() && r.finish();
}

}  // namespace

// The reader accepts exactly what our JSON library's parser accepts.
TEST(JsonReader, AcceptsWhatTheParserAccepts) {
  const std::vector<std::string> cases = {
      // grammar
      "{}", "[]", " {\"a\" : [1, 2, {\"b\": null}] } ", "\"text\"", "0", "-0", "true", "false", "null", "{\"a\":1,}",
      "[1,]", "[,1]", "{,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1 2]", "[", "{\"a\":1", "", "   ", "{} {}", "{}x",
      "tru", "nul", "True", "[01]", "'a'",
      // numbers
      "-1.5e3", "1E+2", "1e-2", "1.", ".5", "-", "+1", "1e", "0x10", "1e400", "-1e400", "18446744073709551616",
      "123456789012345678901234567890", "1e308",
      // strings: escapes and surrogates
      "\"\\n\\t\\\"\\\\\\/\\b\\f\\r\"", "\"\\u00e9\\u20AC\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"",
      "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\x41\"", "\"\\u12\"", "\"\\u12g4\"", "\"a\nb\"", "\"a\x01\"",
      "\"unterminated",
      // UTF-8: valid forms and every kind of bad sequence
      "\"\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xc0\xaf\"",
      "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf0\x80\x80\xaf\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\xff\"", "\"\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\xc3\x28\"",
      // what follows an escape or a multibyte character is read afresh
      "[\"\xc3\xa9\", 1]", "{\"a\":\"\\n\",\"b\":2}", "[\"\xe2\x9c\x93\",-1.5]"};
  for (const auto& text : cases) {
    EXPECT_EQ(readsWhole(text), nlohmann::json::accept(text)) << text;
  }
  // The parser stops at a NUL byte and reads what came before; the reader
  // refuses it.
  EXPECT_FALSE(readsWhole(std::string("{}\0garbage", 10)));
}

// Strings are scanned several bytes at a time: each kind of byte that ends
// a plain run is placed at every offset of a long string, so that it falls
// in each lane of a block and in the bytes after the last whole block.
TEST(JsonReader, FindsWhatEndsAPlainRunAtEveryOffset) {
  const std::vector<std::string> enders = {"\"",       "\\n",  "\\q",  "\x01", "\x1f", "\x7f",
                                           "\xc3\xa9", "\xc3", "\xff", "\x80", " "};
  for (const auto& ender : enders) {
    for (size_t at = 0; at < 20; ++at) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string text = "\"" + std::string(at, 'a') + ender + std::string(after, 'b') + "\"";
        EXPECT_EQ(readsWhole(text), nlohmann::json::accept(text)) << text;
        JsonReader r(text, 4);
        std::string_view value;
        if (r.readString(value) && !r.lastStringEscaped()) {
          EXPECT_EQ(value, text.substr(1, r.offset() - 2)) << text;
        }
      }
    }
  }
}

TEST(JsonReader, DepthIsBounded) {
  EXPECT_TRUE(readsWhole("[[[]]]", 3));
  JsonReader r("[[[[]]]]", 3);
  EXPECT_FALSE(r.skip());
  EXPECT_TRUE(r.tooDeep());
  EXPECT_FALSE(readsWhole("{\"a\":{\"b\":{\"c\":{}}}}", 3));
}

TEST(JsonReader, ReadsValuesAsItPasses) {
  const std::string text = R"({"plain": "web", "escaped": "a\"b\u00e9", "n": -12.5e1, "t": true, "z": null,
                               "list": ["x", 2], "dup": 1, "dup": "last"})";
  JsonReader r(text, 8);
  ASSERT_TRUE(r.beginObject());
  std::map<std::string, std::string> seen;
  for (std::string_view key; r.nextMember(key);) {
    std::string name(key);
    switch (r.peek()) {
      case JsonKind::String: {
        std::string_view value;
        ASSERT_TRUE(r.readString(value));
        // A string without escapes is a view of the text itself.
        if (!r.lastStringEscaped()) {
          EXPECT_GE(value.data(), text.data());
          EXPECT_LE(value.data() + value.size(), text.data() + text.size());
        }
        seen[name] = std::string(value);
        break;
      }
      case JsonKind::Number: {
        std::string_view number;
        ASSERT_TRUE(r.readNumber(number));
        seen[name] = std::string(number);
        break;
      }
      case JsonKind::Bool: {
        bool value = false;
        ASSERT_TRUE(r.readBool(value));
        seen[name] = value ? "true" : "false";
        break;
      }
      default: seen[name] = std::string(jsonKindName(r.peek())); ASSERT_TRUE(r.skip());
    }
  }
  ASSERT_TRUE(r.finish()) << r.error();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"plain", "web"},
                                                      {"escaped", "a\"b\xc3\xa9"},
                                                      {"n", "-12.5e1"},
                                                      {"t", "true"},
                                                      {"z", "null"},
                                                      {"list", "array"},
                                                      {"dup", "last"}}));
}

TEST(JsonReader, ErrorsSayWhereAndStopEverything) {
  JsonReader r(R"({"a": [1, 2,, 3]})", 8);
  EXPECT_FALSE(r.skip());
  EXPECT_NE(r.error().find("at byte 12"), std::string::npos) << r.error();
  std::string_view key;
  EXPECT_FALSE(r.nextMember(key));
  EXPECT_FALSE(r.finish());
}

TEST(JsonReader, IntegersFollowTheProgramsRule) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"3", 3},
      {"-3", -3},
      {"3.0", 3},
      {"3e2", 300},
      {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(jsonInt64(text), want) << text;
}

// A copy is the text without whitespace between tokens, strings and numbers
// as they came, less the members left out, whether a value was passed over
// whole or member by member.
TEST(JsonReader, CopiesWhatItPassesLessWhatIsLeftOut) {
  struct Case {
    std::string text;
    std::string want;
    std::string wantWhole = "";  // when values are passed over whole, if it differs
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"drop":[1,{"x":2}],"b":"s"})", R"({"a":1,"b":"s"})"},
      {R"( { "drop" : 1 , "a" : [ 1 , -2.5e3 , true , null , "\u00e9 \"q\"" ] , "drop" : {} } )",
       R"({"a":[1,-2.5e3,true,null,"\u00e9 \"q\""]})"},
      {R"({"drop":1})", "{}"},
      {R"({"o":{"drop":1,"k":{}},"drop":2,"e":[]})", R"({"o":{"k":{}},"e":[]})", R"({"o":{"drop":1,"k":{}},"e":[]})"},
  };
  for (const auto& c : cases) {
    for (bool wholeValues : {false, true}) {
      // Member by member at the top and one level down, or values passed over whole.
      JsonReader r(c.text, 8);
      std::string copy;
      r.copyTo(&copy);
      std::function<bool(int)> read = [&](int level) {
        if (!r.beginObject()) return false;
        for (std::string_view key; r.nextMember(key);) {
          bool ok = key == "drop"                                                ? r.leaveOutMember()
                    : !wholeValues && level == 0 && r.peek() == JsonKind::Object ? read(level + 1)
                                                                                 : r.skip();
          if (!ok) return false;
        }
        return !r.failed();
      };
      ASSERT_TRUE(read(0) && r.finish()) << c.text << ": " << r.error();
      EXPECT_EQ(copy, wholeValues && !c.wantWhole.empty() ? c.wantWhole : c.want) << c.text;
    }
  }
}
