// Shell completion as a user meets it: the bash completion function that
// "quarnctl completion bash" prints, run by bash against the test cluster,
// and the hidden completion command the zsh and fish scripts call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/flux_fixtures.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

using Words = std::vector<std::string>;

Words lines(const std::string& text) {
  Words out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::map<std::string, std::string> withQuarnctlOnPath(std::map<std::string, std::string> env = {}) {
  std::string dir = std::filesystem::path(quarnctlBinary()).parent_path().string();
  const char* path = std::getenv("PATH");
  env["PATH"] = dir + ":" + (path ? path : "/usr/bin:/bin");
  return env;
}

// COMPREPLY of the bash function for the command line `words` (after
// "quarnctl"), the cursor at the end of the last word.
ProcessResult bashCompletion(const Words& words, std::map<std::string, std::string> env = {}) {
  Words argv{"bash", "-c",
             "source <(quarnctl completion bash) && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _quarnctl && "
             "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
             "bash", "quarnctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  return runProcess(argv, withQuarnctlOnPath(std::move(env)), 30s);
}

Words completed(const Words& words, std::map<std::string, std::string> env = {}) {
  auto r = bashCompletion(words, std::move(env));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return lines(r.out);
}

json ns(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// Kustomizations in two namespaces, a release and a repository.
void addObjects(ClusterFixture& f) {
  for (const char* name : {"apps", "flux-system"}) f.add(ns(name));
  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "infra", {}));
  f.add(kustomization("apps", "web", {}));
  f.add(kustomization("apps", "worker", {}));
  f.add(helmRelease("apps", "podinfo"));
}

const Words kEveryKind{"Kustomization/",  "ks/",
                       "HelmRelease/",    "hr/",
                       "GitRepository/",  "gitrepo/",
                       "HelmRepository/", "helmrepo/",
                       "HelmChart/",      "hc/",
                       "OCIRepository/",  "ocirepo/",
                       "Bucket/",         "ExternalArtifact/"};

}  // namespace

TEST(Completion, CommandsOptionsAndFixedValues) {
  struct Case {
    Words words;
    Words want;
  } cases[] = {
      {{""}, {"inventory", "version", "watch", "why", "trace", "graph", "completion", "help"}},
      {{"w"}, {"watch", "why"}},
      {{"watch", "--exit-c"}, {"--exit-condition"}},
      {{"watch", "--names"}, {"--namespace"}},  // a connection option after the command
      {{"inventory", "--re"}, {"--request-timeout"}},
      {{"watch", "-o", ""}, {"json"}},
      {{"inventory", "--output", ""}, {"json", "yaml"}},
      {{"completion", ""}, {"bash", "zsh", "fish"}},
      {{"help", "in"}, {"inventory"}},
      {{"version", ""}, {}},
      {{"watch", "--", "--"}, {}},  // after "--" no option
  };
  for (const auto& c : cases) EXPECT_EQ(completed(c.words), c.want) << ::testing::PrintToString(c.words);
}

TEST(Completion, FluxTargetsAndNamespacesFromTheCluster) {
  ClusterFixture f;
  addObjects(f);
  const std::string& k = f.kubeconfig;
  struct Case {
    Words words;
    Words want;
  } cases[] = {
      // Kinds and short names first; then what the cluster holds.
      {{"--kubeconfig", k, "watch", ""}, kEveryKind},
      {{"--kubeconfig", k, "watch", "h"}, {"hr/", "helmrepo/", "hc/"}},
      // No Flux object in the context's namespace ("default"): the namespaces that hold some.
      {{"--kubeconfig", k, "watch", "ks/"}, {"ks/apps/", "ks/flux-system/"}},
      // -n names the namespace of Kind/name, whichever way the kind is written.
      {{"--kubeconfig", k, "-n", "apps", "watch", "kustomization/"},
       {"kustomization/web", "kustomization/worker", "kustomization/apps/", "kustomization/flux-system/"}},
      {{"--kubeconfig", k, "--namespace=apps", "watch", "Kustomization/w"},
       {"Kustomization/web", "Kustomization/worker"}},
      {{"watch", "--kubeconfig", k, "Kustomization/flux-system/"}, {"Kustomization/flux-system/infra"}},
      {{"--kubeconfig", k, "watch", "gitrepo/flux-system/r"}, {"gitrepo/flux-system/repo"}},
      // inventory takes only what applies objects.
      {{"--kubeconfig", k, "inventory", ""}, {"Kustomization/", "ks/", "HelmRelease/", "hr/"}},
      {{"--kubeconfig", k, "inventory", "hr/apps/"}, {"hr/apps/podinfo"}},
      {{"--kubeconfig", k, "inventory", "gitrepo/"}, {}},
      {{"--kubeconfig", k, "watch", "nosuchkind/"}, {}},
      {{"--kubeconfig", k, "watch", "ks/apps/web", ""}, {}},  // one target only
      {{"--kubeconfig", k, "watch", "-n", "a"}, {"apps"}},
      {{"--kubeconfig", k, "--namespace", "=", "a"}, {"apps"}},  // bash's words for --namespace=a
      {{"--kubeconfig", k, "--context", ""}, {"testcluster"}},
  };
  for (const auto& c : cases) EXPECT_EQ(completed(c.words), c.want) << ::testing::PrintToString(c.words);

  // The namespaces are the cluster's, not a list of the program's own.
  auto namespaces = completed({"--kubeconfig", k, "-n", ""});
  EXPECT_NE(std::find(namespaces.begin(), namespaces.end(), "flux-system"), namespaces.end());
  EXPECT_NE(std::find(namespaces.begin(), namespaces.end(), "apps"), namespaces.end());

  // The context's namespace serves Kind/name as -n does.
  std::string appsConfig = f.dir.file("apps-kubeconfig");
  ASSERT_TRUE(f.cluster->writeKubeconfig(appsConfig, quarnctl::testcluster::Auth::Token, "apps"));
  EXPECT_EQ(completed({"--kubeconfig", appsConfig, "watch", "hr/"}), (Words{"hr/podinfo", "hr/apps/"}));
}

TEST(Completion, ContextsFromEveryKubeconfigFileUnlessOneIsNamed) {
  ClusterFixture f;
  std::string staging = f.dir.file("staging");
  std::ofstream(staging) << "apiVersion: v1\nkind: Config\nclusters:\n- name: s\n  cluster: {server: "
                            "https://127.0.0.1:1}\nusers:\n- name: s\n  user: {token: t}\ncontexts:\n"
                            "- name: staging\n  context: {cluster: s, user: s}\n- name: prod-eu\n  context: "
                            "{cluster: s, user: s}\ncurrent-context: staging\n";
  std::map<std::string, std::string> env{{"KUBECONFIG", f.kubeconfig + ":" + staging}};
  EXPECT_EQ(completed({"--context", ""}, env), (Words{"prod-eu", "staging", "testcluster"}));
  EXPECT_EQ(completed({"watch", "--context", "s"}, env), (Words{"staging"}));
  EXPECT_EQ(completed({"--kubeconfig", f.kubeconfig, "--context", ""}, env), (Words{"testcluster"}));
  // The context chosen on the line is the cluster asked.
  f.add(kustomization("flux-system", "infra", {}));
  EXPECT_EQ(completed({"--context", "testcluster", "watch", "ks/flux-system/"}, env), (Words{"ks/flux-system/infra"}));
  EXPECT_EQ(completed({"--context", "staging", "watch", "ks/flux-system/"}, env), (Words{}));
}

TEST(Completion, AUserWhoMayReadOneNamespaceGetsItsObjects) {
  ClusterFixture f;
  addObjects(f);
  f.cluster->addUser(
      {"dev", "dev-token", {{{"get", "list"}, {"kustomizations.kustomize.toolkit.fluxcd.io"}, {"apps"}}}});
  quarnctl::testcluster::KubeconfigOptions options;
  options.ns = "apps";
  options.token = "dev-token";
  std::string devConfig = f.dir.file("dev-kubeconfig");
  ASSERT_TRUE(f.cluster->writeKubeconfig(devConfig, options));
  EXPECT_EQ(completed({"--kubeconfig", devConfig, "watch", "ks/"}), (Words{"ks/web", "ks/worker", "ks/apps/"}));
  EXPECT_EQ(completed({"--kubeconfig", devConfig, "-n", ""}), (Words{}));  // may not list namespaces
}

TEST(Completion, NothingAndNoNoiseWithoutACluster) {
  std::string kubeconfig;
  TempDir dir;
  {
    ClusterFixture f;
    kubeconfig = dir.file("kubeconfig");
    std::filesystem::copy_file(f.kubeconfig, kubeconfig);
  }  // the cluster is gone
  for (const Words& words :
       {Words{"--kubeconfig", kubeconfig, "watch", "ks/"}, Words{"--kubeconfig", kubeconfig, "-n", ""},
        Words{"--kubeconfig", dir.file("missing"), "inventory", "hr/"},
        Words{"--kubeconfig", dir.file("missing"), "--context", ""}}) {
    EXPECT_EQ(completed(words), Words{}) << ::testing::PrintToString(words);
  }
}

TEST(Completion, HiddenCommandAsTheZshAndFishScriptsCallIt) {
  ClusterFixture f;
  addObjects(f);
  auto complete = [&](Words words) {
    Words argv{quarnctlBinary(), "__complete"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = runProcess(argv, {}, 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return lines(r.out);
  };
  // zsh and fish pass "--option=value" as one word.
  EXPECT_EQ(complete({"--kubeconfig=" + f.kubeconfig, "--namespace=a"}), (Words{"--namespace=apps"}));
  EXPECT_EQ(complete({"--kubeconfig", f.kubeconfig, "inventory", "--output=y"}), (Words{"--output=yaml"}));
  // File names are the shell's: the scripts are told so.
  for (const Words& words : {Words{"--kubeconfig", ""}, Words{"watch", "--save", "re"}, Words{"watch", "--save=re"}}) {
    EXPECT_EQ(complete(words), (Words{":files"})) << ::testing::PrintToString(words);
  }

  for (const char* shell : {"zsh", "fish"}) {
    auto script = runProcess({quarnctlBinary(), "completion", shell});
    EXPECT_NE(script.out.find(" __complete "), std::string::npos) << script.out;
  }
}
