// Object references as users type them and as the commands write them, and
// apiVersions as group and version.
#include <gtest/gtest.h>

#include "kube/gvr.h"
#include "kube/object_ref.h"

using namespace quarnctl::kube;

// Two parts are kind and name with an empty namespace; three put the namespace in the middle. An
// empty part is refused, not read as a missing namespace, so "Kustomization//apps" fails. Short
// kinds such as "ks" stay as typed.
TEST(ObjectRef, ParsesWhatUsersTypeAndWritesItBack) {
  struct Case {
    const char* text;
    std::optional<ObjectRef> want;
    const char* written;  // text() of the parsed reference
  } cases[] = {
      {"Kustomization/flux-system/apps", ObjectRef{"Kustomization", "flux-system", "apps"},
       "Kustomization/flux-system/apps"},
      {"ks/apps", ObjectRef{"ks", "", "apps"}, "ks/apps"},
      {"ClusterRole/admin", ObjectRef{"ClusterRole", "", "admin"}, "ClusterRole/admin"},
      {"apps", std::nullopt, ""},
      {"Kustomization/flux-system/apps/extra", std::nullopt, ""},
      {"Kustomization//apps", std::nullopt, ""},
      {"Kustomization/apps/", std::nullopt, ""},
      {"/apps", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parseObjectRef(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // Rejected inputs end here, so their empty written column is not compared.
    if (got) {
      EXPECT_EQ(got->text(), c.written) << c.text;
    }
  }
}

// Without a slash the whole text is the version and the group is empty, as in "v1". With a slash
// both sides must be non-empty, so "/v1" is no other spelling of "v1".
TEST(GroupVersion, SplitsAnAPIVersion) {
  struct Case {
    const char* apiVersion;
    std::optional<std::pair<std::string, std::string>> want;  // group, version
  } cases[] = {
      {"apps/v1", std::pair<std::string, std::string>{"apps", "v1"}},
      {"v1", std::pair<std::string, std::string>{"", "v1"}},
      {"kustomize.toolkit.fluxcd.io/v1", std::pair<std::string, std::string>{"kustomize.toolkit.fluxcd.io", "v1"}},
      {"", std::nullopt},
      {"/v1", std::nullopt},
      {"apps/", std::nullopt},
      {"a/b/c", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseGroupVersion(c.apiVersion);
    // This must stop the test on a mismatch, since *c.want below is undefined when the case
    // expects no value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.apiVersion;
    if (got) {
      EXPECT_EQ(std::pair(got->group, got->version), *c.want) << c.apiVersion;
    }
  }
}
