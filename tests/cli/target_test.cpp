// Targets as users type them: the kind in any case, as its plural or as
// Flux's short name, the namespace given or taken from --namespace.
#include <gtest/gtest.h>

#include "cli/target.h"

using namespace quarnctl;

TEST(Target, NamesOneFluxObjectInItsCanonicalForm) {
  int asked = 0;
  auto defaultNamespace = [&]() -> util::Result<std::string> {
    ++asked;
    return std::string("team");
  };
  struct Case {
    const char* text;
    const char* want;  // the canonical text; empty: refused
  } cases[] = {
      {"Kustomization/flux-system/apps", "Kustomization/flux-system/apps"},
      {"ks/flux-system/apps", "Kustomization/flux-system/apps"},
      {"helmreleases/apps/web", "HelmRelease/apps/web"},
      {"GITREPOSITORY/repo", "GitRepository/team/repo"},
      {"Deployment/apps/web", ""},
      {"ks/apps/web/extra", ""},
      {"ks//web", ""},
  };
  for (const auto& c : cases) {
    auto got = cli::parseTarget(c.text, defaultNamespace);
    if (*c.want == '\0') {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().message().find("Kind/namespace/name or Kind/name"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->text(), c.want);
  }
  // Only "Kind/name" needs the default namespace.
  EXPECT_EQ(asked, 1);
}
