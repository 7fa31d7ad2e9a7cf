#include <gtest/gtest.h>

#include "inventory/inventory.h"
#include "inventory/sanitize.h"

using namespace quarnctl::inventory;

TEST(InventoryIdentifiers, Parse) {
  struct Case {
    std::string id;
    ObjMetadata want;
  };
  for (const auto& c : std::vector<Case>{
           {"demo_web_apps_Deployment", {"demo", "web", "apps", "Deployment"}},
           {"demo_settings__ConfigMap", {"demo", "settings", "", "ConfigMap"}},
           {"_demo__Namespace", {"", "demo", "", "Namespace"}},
           {"_system__controller__role_rbac.authorization.k8s.io_ClusterRole",
            {"", "system:controller:role", "rbac.authorization.k8s.io", "ClusterRole"}},
           {"flux-system_apps_kustomize.toolkit.fluxcd.io_Kustomization",
            {"flux-system", "apps", "kustomize.toolkit.fluxcd.io", "Kustomization"}},
       }) {
    auto got = parseObjMetadata(c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().message();
    EXPECT_EQ(got->ns, c.want.ns) << c.id;
    EXPECT_EQ(got->name, c.want.name) << c.id;
    EXPECT_EQ(got->group, c.want.group) << c.id;
    EXPECT_EQ(got->kind, c.want.kind) << c.id;
  }
}

TEST(InventoryIdentifiers, Malformed) {
  struct Case {
    std::string id, error;
  };
  for (const auto& c : std::vector<Case>{
           {"no-underscore", "unable to parse stored object metadata: no-underscore"},
           {"ns_name", "unable to parse stored object metadata: name"},
           {"ns_name_Kind", "unable to parse stored object metadata: name"},
           {"ns_a_b_apps_Deployment", "too many fields within: a_b_apps"},
           {"ns_a___b__ConfigMap", "too many fields within: a___b_"},
       }) {
    auto got = parseObjMetadata(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().message(), c.error) << c.id;
  }
}

TEST(Neutralise, ControlCharactersBecomeVisible) {
  EXPECT_EQ(neutralise("\x1b[31mred\x1b[0m"), "\\x1b[31mred\\x1b[0m");
  EXPECT_EQ(neutralise("a\tb\rc\x7f"), "a\\x09b\\x0dc\\x7f");
  EXPECT_EQ(neutralise("line1\nline2"), "line1\\x0aline2");
  EXPECT_EQ(neutralise("line1\nline2", true), "line1\nline2");
  EXPECT_EQ(neutralise("c1 \xc2\x9b" "2J"), "c1 \\u009b2J");
  EXPECT_EQ(neutralise("╰┄╴ünïcode é"), "╰┄╴ünïcode é");
  // A log line stays one line: a name holding a line feed cannot forge a
  // second log line.
  EXPECT_EQ(neutraliseLogLine("Failed for x\n2026/01/01 fake\n"), "Failed for x\\x0a2026/01/01 fake\n");
  EXPECT_EQ(neutraliseLogLine("no newline \x1b[2J"), "no newline \\x1b[2J");
}
