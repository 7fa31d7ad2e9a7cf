// Label selector parsing and scenario files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testcluster/label_selector.h"
#include "testcluster/scenario.h"

namespace quarnctl::testcluster {
namespace {

// Both `=` and `==` test equality, blanks around keys, operators and commas are ignored, and
// comma-separated requirements must hold together, so `app=web,tier=back` fails on its second
// half. An absent key satisfies `!=` and `!key` but not `=`: `missing!=x` matches while `missing=`
// does not, so absence is not read as an empty value.
TEST(LabelSelectorTest, Matches) {
  const std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "front"}};
  struct Case {
    const char* selector;
    bool matches;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app = web , tier=front", true},
      {"app=web,tier=back", false},
      {"app!=web", false},
      {"app!=db", true},
      {"missing!=x", true},
      {"tier", true},
      {"!tier", false},
      {"!missing", true},
      {"missing=", false},
      {"example.com/role=x", false},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::parse(c.selector);
    ASSERT_TRUE(s) << c.selector;
    EXPECT_EQ(s->matches(labels), c.matches) << c.selector;
  }
}

// Input the parser cannot interpret has to fail with 400 instead of turning into a selector that
// picks the wrong objects: a set-based `in`, a missing key, a second `=`, a trailing comma, and
// parentheses in a value.
TEST(LabelSelectorTest, RejectsWhatItCannotEvaluate) {
  for (const char* bad : {"app in (a,b)", "=x", "a=b=c", "a=b,", "a=(b)"}) {
    auto s = LabelSelector::parse(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().code(), 400) << bad;
  }
}

// Documents split by `---` may hold the settings, one object, a bare sequence of objects, or a
// List whose items are unpacked. The last separator opens an empty document, which must add
// nothing.
TEST(ScenarioTest, ReadsSettingsObjectsAndListsFromOneStream) {
  auto s = parseScenario(R"(
apiVersion: testcluster.quarnctl.io/v1
kind: Scenario
fluxCRDs: unlabelled
controllers: [flux]
types:
  - {group: example.com, version: v1, resource: widgets, kind: Widget, verbs: [get]}
  - {group: example.com, version: v1, resource: secrets, kind: Hidden, forbiddenVerbs: [list, watch]}
---
apiVersion: v1
kind: Namespace
metadata: {name: a}
---
- {apiVersion: v1, kind: ConfigMap, metadata: {name: one, namespace: a}}
- {apiVersion: v1, kind: ConfigMap, metadata: {name: two, namespace: a}}
---
apiVersion: v1
kind: List
items:
  - {apiVersion: v1, kind: ConfigMap, metadata: {name: three, namespace: a}}
---
)");
  ASSERT_TRUE(s) << s.error().message();
  // The single value `unlabelled` sets two fields: it switches fluxCRDs on and leaves
  // fluxCRDsLabelled off.
  EXPECT_EQ(s->fluxCRDs, true);
  EXPECT_EQ(s->fluxCRDsLabelled, false);
  EXPECT_EQ(s->controllers, std::vector<std::string>{"flux"});
  ASSERT_EQ(s->types.size(), 2u);
  EXPECT_EQ(s->types[0].verbs, std::vector<std::string>{"get"});
  EXPECT_EQ(s->types[1].forbiddenVerbs, (std::vector<std::string>{"list", "watch"}));
  // One Namespace, two sequence entries and one List item make 4. Stream order is kept, so index 3
  // is the List's `three`.
  ASSERT_EQ(s->objects.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(s->objects[3])["metadata"]["name"], "three");
}

TEST(ScenarioTest, JsonFilesAreReadDirectly) {
  auto s = parseScenario(R"({"apiVersion":"v1","kind":"List","items":[
      {"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->objects.size(), 1u);
}

TEST(ScenarioTest, Errors) {
  // After the missing apiVersion come an unknown fluxCRDs value, a type with nothing but a kind, a
  // sequence of scalars, and broken JSON and YAML.
  for (const char* bad : {"kind: ConfigMap\nmetadata: {name: x}\n",  // no apiVersion
                          "apiVersion: testcluster.quarnctl.io/v1\nkind: Scenario\nfluxCRDs: maybe\n",
                          "apiVersion: testcluster.quarnctl.io/v1\nkind: Scenario\ntypes: [{kind: X}]\n", "- 1\n- 2\n",
                          "{not json", "a: [unclosed\n"}) {
    EXPECT_FALSE(parseScenario(bad)) << bad;
  }
}

TEST(ScenarioTest, UnknownControllersAreErrors) {
  EXPECT_FALSE(makeController("no-such-controller"));
  struct Noop : Controller {
    void start(Store&, const TypeRegistry&, SimClock) override {}
    void stop() override {}
  };
  // The name resolves once a factory is registered under it; the empty overrides are just enough
  // to make Noop instantiable.
  registerController("noop-for-test", [] { return std::make_unique<Noop>(); });
  EXPECT_TRUE(makeController("noop-for-test"));
}

}  // namespace
}  // namespace quarnctl::testcluster
