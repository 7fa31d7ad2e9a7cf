/*
 * Checks that inventory entry ids of the form namespace_name_group_kind are split into their four
 * fields, and that ids which do not fit are refused with an exact message. Both tests walk a table
 * through parseObjMetadata and need no cluster.
 */
#include <gtest/gtest.h>

#include "inventory/inventory.h"

using namespace quarnctl::inventory;

TEST(InventoryIdentifiers, Parse) {
  struct Case {
    std::string id;
    ObjMetadata want;
  };
  // An empty namespace or group leaves its underscore in place, so "_demo__Namespace" has neither.
  // A double underscore inside the name stands for a colon: "system__controller__role" reads back
  // as "system:controller:role".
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
  // The message quotes what is left once the outer fields are cut off: "ns_name_Kind" loses "ns"
  // and "Kind", and "name" has no group to split from.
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
