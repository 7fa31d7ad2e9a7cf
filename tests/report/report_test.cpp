/*
 * Checks the report writer without a browser, from the JSON text of the object list up to the
 * finished file on disk. The encoder tests compare the text directly, while the file tests
 * generate a page into a directory of their own, read it back as bytes and search it for the
 * script's assignments. The remaining tests cover how the file is put in place and which error
 * comes back when opening or writing fails. Two tests change process-wide settings, the time zone
 * and the umask, and put them back before their first assertion.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "report/json_text.h"
#include "report/report.h"
#include "util/local_time.h"
#include "util/rfc3339.h"

using nlohmann::json;
using namespace quarnctl;
namespace fs = std::filesystem;

namespace {

// Gives each test a directory named after it, emptied before the test runs, so that files left by
// an earlier run cannot affect a result or a count of directory entries. Nothing is removed
// afterwards.
class ReportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(QUARNCTL_BINARY_DIR) / "tests" / "report" /
           ("unit-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The text placed where the page's script assigns its data array.
  static std::string dataOf(const std::string& page) {
    const std::string start = "const data = ";
    auto at = page.find(start);
    EXPECT_NE(at, std::string::npos);
    // The end marker spans a line break and the next declaration, so a semicolon inside the data
    // does not cut it short. JSON strings hold line breaks only in escaped form, so a message
    // cannot contain the marker either.
    auto end = page.find(";\n  const endDateText", at);
    EXPECT_NE(end, std::string::npos);
    return page.substr(at + start.size(), end - at - start.size());
  }
  fs::path dir_;
};

// The message is the only part that varies, which lets a test carry markup into the page through
// an ordinary status condition.
json kustomization(const std::string& message) {
  return json{
      {"kind", "Kustomization"},
      {"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
      {"metadata", {{"name", "apps"}, {"namespace", "flux-system"}, {"generation", 2}}},
      {"status", {{"conditions", json::array({{{"type", "Ready"}, {"status", "False"}, {"message", message}}})}}}};
}

}  // namespace

TEST(EncodeObjects, EscapesWhatCouldEndTheScriptAndIndentsByOneSpace) {
  auto text = report::encodeObjects({json{{"m", "</script><b>&\u2028x\u2029"}, {"n", {1, 2}}}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "[\n {\n  \"m\": \"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028x\\u2029\",\n"
            "  \"n\": [\n   1,\n   2\n  ]\n }\n]");
  // Still the same value for a JSON reader.
  EXPECT_EQ(json::parse(*text)[0]["m"], "</script><b>&\u2028x\u2029");
}

// The library's own dump with an indent of one is the yardstick. The objects include empty
// containers at several depths and a string with a line break, where a layout put together object
// by object could differ.
TEST(EncodeObjects, ListIsLaidOutAsOneArray) {
  std::vector<json> objects = {
      json::object(),
      json{{"a", json::array()}, {"b", {{"c", {1, json::object(), "x\ny"}}}}},
      json{{"kind", "Kustomization"}, {"metadata", {{"annotations", {{"k", "v"}}}}}},
  };
  auto text = report::encodeObjects(objects);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, json(objects).dump(1));
}

TEST(EncodeObjects, InvalidUtf8BecomesReplacementCharacter) {
  // The byte 0xff never occurs in valid UTF-8, and the library's dump throws on it by default, so
  // success here shows that the encoder replaces it.
  auto text = report::encodeObjects({json{{"m", "bad \xff byte"}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)[0]["m"], "bad \ufffd byte");
}

TEST(EncodeObjects, EmptyListIsAnEmptyArray) {
  auto text = report::encodeObjects({});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[]");
}

TEST_F(ReportFile, PageHoldsTheDataVerbatimAndTheEndDate) {
  // The page's end date has whole seconds, so it can lie up to a second before the moment of
  // writing: 12:00:05.9 is written as 12:00:05. The lower bound is therefore moved back and
  // floored.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(report::Generate({kustomization("</script><b>&")}, path("r.html")));
  auto after = std::chrono::system_clock::now();
  std::string page = read(path("r.html"));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // Three views of one message: its raw form appears nowhere in the page, the parsed data gives it
  // back unchanged, and the data text holds it escaped.
  EXPECT_EQ(page.find("</script><b>&"), std::string::npos);
  auto data = json::parse(dataOf(page));
  EXPECT_EQ(data, json::array({kustomization("</script><b>&")}));
  EXPECT_NE(dataOf(page).find("\\u003c/script\\u003e\\u003cb\\u003e\\u0026"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(const endDateText = "([^"]*)";)re")));
  auto end = util::parseRFC3339(m[1].str());
  ASSERT_TRUE(end) << m[1];
  EXPECT_GE(*end, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(*end, std::chrono::time_point_cast<std::chrono::microseconds>(after));
}

TEST_F(ReportFile, EndDateCarriesTheWritersOffsetAndTheRunIsNamed) {
  // The writer's wall clock with its zone, so that a viewer elsewhere reads
  // the marks (written without a zone) in the writer's zone.
  const char* saved = std::getenv("TZ");
  // Copied because setenv may overwrite the text that getenv pointed to. Later only the null test
  // on the old pointer matters: it tells a variable that was unset from one that was empty.
  std::string previous = saved ? saved : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  auto made = report::Generate({}, path("r.html"), {"aB3xYz", "prod</script>", "", ""});
  saved ? setenv("TZ", previous.c_str(), 1) : unsetenv("TZ");
  tzset();
  // Asserted only once the zone is restored, as a failed assertion returns at once and would leave
  // later tests in this process on Kolkata time.
  ASSERT_TRUE(made) << made.error().message();
  std::string page = read(path("r.html"));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex(R"re(const endDateText = "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)([^"]*)";)re")));
  // Kolkata keeps no daylight saving time, so the offset is the same all year.
  EXPECT_EQ(m[2].str(), "+05:30");
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(const run = (.*);)re")));
  // The two empty run fields do not appear, and the context is escaped just as the data is.
  EXPECT_EQ(m[1].str(), R"({"context":"prod\u003c/script\u003e","identifier":"aB3xYz"})");
}

TEST_F(ReportFile, EmptyListGivesAnEmptyDataArray) {
  ASSERT_TRUE(report::Generate({}, path("empty.html")));
  EXPECT_EQ(dataOf(read(path("empty.html"))), "[]");
}

TEST_F(ReportFile, PageLoadsNothingFromOutside) {
  ASSERT_TRUE(report::Generate({}, path("r.html")));
  std::string page = read(path("r.html"));
  for (const char* outside : {"<script src", "<link", "@import", "url(http", "url(//"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // The font sits in the page as a data URL, which the searches above do not match.
  EXPECT_NE(page.find("url(data:font/woff2;base64,"), std::string::npos);
  // The libraries are inline.
  EXPECT_NE(page.find("d3js.org v7."), std::string::npos);
  EXPECT_NE(page.find("js-yaml 4.1.0"), std::string::npos);
}

TEST_F(ReportFile, ReplacesAnExistingFileWithAnOwnerOnlyOne) {
  {
    std::ofstream old(path("r.html"));
    // If a shorter page were written over this without truncating, the rest of the x's would
    // follow it and the check on the last eight bytes would fail.
    old << std::string(2'000'000, 'x');
  }
  // With no umask the mode the writer asks for takes effect unchanged, so the permissions checked
  // below cannot owe anything to the caller's mask.
  mode_t old = ::umask(0);
  auto made = report::Generate({}, path("r.html"));
  ::umask(old);
  ASSERT_TRUE(made);
  std::string page = read(path("r.html"));
  // A gap left in the file would read back as zero bytes.
  EXPECT_EQ(page.find('\0'), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  EXPECT_EQ(fs::status(path("r.html")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(ReportFile, SymbolicLinkAtThePathIsReplacedNotFollowed) {
  {
    std::ofstream victim(path("victim"));
    victim << "keep me";
  }
  // The owner can write to the target, so a writer that followed the link would get through and
  // change the text compared below.
  fs::permissions(path("victim"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(path("victim"), path("r.html"));
  ASSERT_TRUE(report::Generate({}, path("r.html")));
  EXPECT_EQ(read(path("victim")), "keep me");
  // is_symlink looks at the path itself, so this shows that the link has given way to a regular
  // file.
  EXPECT_FALSE(fs::is_symlink(path("r.html")));
  EXPECT_NE(read(path("r.html")).find("</html>"), std::string::npos);
}

// Each message names the path the caller passed, followed by the system's reason. One case has no
// parent directory, the other names an existing directory.
TEST_F(ReportFile, OpenFailuresComeBackAsTheOpenError) {
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {path("missing/r.html"), "open " + path("missing/r.html") + ": No such file or directory"},
      {dir_.string(), "open " + dir_.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto made = report::Generate({}, c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().message(), c.want);
  }
}

// Unlike the open errors above, a failed write carries the "failed to render template" prefix
// before the path and reason.
TEST(Generate, WriteFailureIsARenderError) {
  // /dev/full opens fine and fails every write with "no space left".
  auto made = report::Generate({}, "/dev/full");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "failed to render template: write /dev/full: No space left on device");
}
