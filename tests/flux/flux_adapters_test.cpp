/*
 * Decodes Flux objects into adapters and checks what the adapters then answer: dependencies,
 * revisions, conditions, metadata and the stored JSON text. Most tests use the decode helper on a
 * literal or a fixture; those that need the reported problems or pass their own text call
 * decodeFluxAdapter, which returns an adapter together with an optional error. A field of the
 * wrong type is expected to be named in that error and left at its zero value, while the rest of
 * the object stays readable.
 */
#include "flux/flux_decoder.h"

#include <gtest/gtest.h>

#include "flux/objects.h"

namespace quarnctl::flux {
namespace {

using testing::decode;
using testing::json;
using testing::loadFixture;

// Wanted entries read kind/namespace/name. They are compared as a vector, so order and repeats
// count: dependsOn entries come first, the source or chart last.
struct DependencyCase {
  const char* name;
  json object;
  std::vector<std::string> want;
};

// A reference without a namespace takes that of the object naming it, so dependency a of
// flux-system/infra becomes Kustomization/flux-system/a. If the object has none either, that part
// is dropped, giving GitRepository/repo. Missing kind and name are kept as empty parts instead,
// which is how a Kustomization without a spec ends up with "/ns/". A HelmChart's source ignores
// the namespace written in its sourceRef: x is passed over for flux-system.
TEST(ListDependencies, PerKind) {
  // A HelmRelease's chart is found in one of three ways. A chartRef is linked as it stands.
  // Otherwise a chart named in status.helmChart is used. Failing both, the name is built as
  // release namespace, dash, release name, and placed in the source's namespace or else the
  // release's: podinfo in apps with a source in flux-system gives
  // HelmChart/flux-system/apps-podinfo. json::array is needed for the dependsOn lists because
  // nlohmann reads braces holding only string-first pairs as an object.
  const std::vector<DependencyCase> cases = {
      {"kustomization with only a source in its own namespace",
       {{"kind", "Kustomization"},
        {"metadata", {{"name", "infra"}, {"namespace", "flux-system"}}},
        {"spec", {{"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}}}}},
       {"GitRepository/flux-system/repo"}},
      {"kustomization dependsOn then source, namespaces defaulted per entry",
       {{"kind", "Kustomization"},
        {"metadata", {{"name", "infra"}, {"namespace", "flux-system"}}},
        {"spec",
         {{"dependsOn", json::array({{{"name", "a"}}, {{"name", "b"}, {"namespace", "other"}}})},
          {"sourceRef", {{"kind", "OCIRepository"}, {"name", "src"}, {"namespace", "sources"}}}}}},
       {"Kustomization/flux-system/a", "Kustomization/other/b", "OCIRepository/sources/src"}},
      {"kustomization naming a dependency twice lists it twice",
       {{"kind", "Kustomization"},
        {"metadata", {{"name", "k"}, {"namespace", "ns"}}},
        {"spec",
         {{"dependsOn", json::array({{{"name", "a"}}, {{"name", "a"}}})},
          {"sourceRef", {{"kind", "Bucket"}, {"name", "b"}}}}}},
       {"Kustomization/ns/a", "Kustomization/ns/a", "Bucket/ns/b"}},
      {"cluster-scoped kustomization without source namespace gives a two-part source",
       {{"kind", "Kustomization"},
        {"metadata", {{"name", "k"}}},
        {"spec", {{"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}}}}},
       {"GitRepository/repo"}},
      {"kustomization without any spec still lists its (empty) source",
       {{"kind", "Kustomization"}, {"metadata", {{"name", "k"}, {"namespace", "ns"}}}},
       {"/ns/"}},
      {"helmrelease chart in the source namespace, named after the release",
       {{"kind", "HelmRelease"},
        {"metadata", {{"name", "podinfo"}, {"namespace", "apps"}}},
        {"spec",
         {{"dependsOn", json::array({{{"name", "redis"}}})},
          {"chart", {{"spec", {{"sourceRef", {{"kind", "HelmRepository"}, {"namespace", "flux-system"}}}}}}}}}},
       {"HelmRelease/apps/redis", "HelmChart/flux-system/apps-podinfo"}},
      {"helmrelease chart defaults to the release namespace",
       {{"kind", "HelmRelease"}, {"metadata", {{"name", "podinfo"}, {"namespace", "apps"}}}},
       {"HelmChart/apps/apps-podinfo"}},
      {"helmrelease with chartRef to an OCIRepository links to it, namespace defaulted, no HelmChart",
       {{"kind", "HelmRelease"},
        {"metadata", {{"name", "podinfo"}, {"namespace", "apps"}}},
        {"spec", {{"chartRef", {{"kind", "OCIRepository"}, {"name", "podinfo"}}}}}},
       {"OCIRepository/apps/podinfo"}},
      {"helmrelease with chartRef to a HelmChart in another namespace",
       {{"kind", "HelmRelease"},
        {"metadata", {{"name", "podinfo"}, {"namespace", "apps"}}},
        {"spec", {{"chartRef", {{"kind", "HelmChart"}, {"name", "shared"}, {"namespace", "charts"}}}}}},
       {"HelmChart/charts/shared"}},
      {"helmrelease with chartRef to an ExternalArtifact",
       {{"kind", "HelmRelease"},
        {"metadata", {{"name", "podinfo"}, {"namespace", "apps"}}},
        {"spec", {{"chartRef", {{"kind", "ExternalArtifact"}, {"name", "chart"}}}}}},
       {"ExternalArtifact/apps/chart"}},
      {"helmrelease chart template: the chart its status names wins over the name it would be given",
       {{"kind", "HelmRelease"},
        {"metadata", {{"name", "podinfo"}, {"namespace", "apps"}}},
        {"spec", {{"chart", {{"spec", {{"sourceRef", {{"kind", "HelmRepository"}, {"name", "charts"}}}}}}}}},
        {"status", {{"helmChart", "flux-system/apps-podinfo"}}}},
       {"HelmChart/flux-system/apps-podinfo"}},
      {"cross-kind dependsOn: a watched kind is linked, another kind is left out",
       {{"kind", "HelmRelease"},
        {"metadata", {{"name", "app"}, {"namespace", "apps"}}},
        {"spec",
         {{"dependsOn", json::array({{{"kind", "Kustomization"}, {"name", "infra"}, {"namespace", "flux-system"}},
                                     {{"kind", "Deployment"}, {"name", "db"}},
                                     {{"name", "redis"}}})},
          {"chartRef", {{"kind", "OCIRepository"}, {"name", "app"}}}}}},
       {"Kustomization/flux-system/infra", "HelmRelease/apps/redis", "OCIRepository/apps/app"}},
      {"kustomization from an ExternalArtifact",
       {{"kind", "Kustomization"},
        {"metadata", {{"name", "k"}, {"namespace", "ns"}}},
        {"spec", {{"sourceRef", {{"kind", "ExternalArtifact"}, {"name", "generated"}}}}}},
       {"ExternalArtifact/ns/generated"}},
      {"helmchart lists its source in its own namespace",
       {{"kind", "HelmChart"},
        {"metadata", {{"name", "apps-podinfo"}, {"namespace", "flux-system"}}},
        {"spec", {{"sourceRef", {{"kind", "HelmRepository"}, {"name", "charts"}, {"namespace", "x"}}}}}},
       {"HelmRepository/flux-system/charts"}},
      {"git repository", {{"kind", "GitRepository"}, {"metadata", {{"name", "r"}}}}, {}},
      {"helm repository", {{"kind", "HelmRepository"}, {"metadata", {{"name", "r"}}}}, {}},
      {"bucket", {{"kind", "Bucket"}, {"metadata", {{"name", "r"}}}}, {}},
      {"external artifact", {{"kind", "ExternalArtifact"}, {"metadata", {{"name", "r"}}}}, {}},
      {"oci repository (dependsOn is not read for sources)",
       {{"kind", "OCIRepository"},
        {"metadata", {{"name", "r"}}},
        {"spec", {{"dependsOn", json::array({{{"name", "x"}}})}}}},
       {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the compared lists alone do not tell which object
    // was decoded.
    EXPECT_EQ(decode(c.object).ListDependencies(), c.want) << c.name;
  }
}

// A static object reports its own generation as the observed one. Generation 7 and observed
// generation 2 differ on purpose, so the answer shows which of them was used.
TEST(FluxAdapter, StaticOnlyForExactlyOciHelmRepositories) {
  struct Case {
    const char* kind;
    const char* type;
    bool isStatic;
  };
  // The type is compared exactly: "OCI" in capitals does not count, nor does an empty type. The
  // last case has the right type on the wrong kind, so both conditions are needed.
  for (const Case c :
       {Case{"HelmRepository", "oci", true}, Case{"HelmRepository", "OCI", false}, Case{"HelmRepository", "", false},
        Case{"HelmRepository", "default", false}, Case{"OCIRepository", "oci", false}}) {
    json object = {{"kind", c.kind},
                   {"metadata", {{"name", "charts"}, {"generation", 7}}},
                   {"spec", {{"type", c.type}}},
                   {"status", {{"observedGeneration", 2}}}};
    FluxAdapter a = decode(object);
    EXPECT_EQ(a.IsStatic(), c.isStatic) << c.kind << " " << c.type;
    EXPECT_EQ(a.GetObservedGeneration(), c.isStatic ? 7 : 2) << c.kind << " " << c.type;
  }
}

// The expected values are those in the fixture, so changing that file means changing them here
// too.
TEST(FluxAdapter, DecodesTheFieldsTheProgramReads) {
  FluxAdapter a = decode(loadFixture("kustomization_apps.json"));
  EXPECT_EQ(a.GetFluxKind(), FluxKind::Kustomization);
  EXPECT_EQ(a.GetKind(), "Kustomization");
  EXPECT_EQ(a.GetAPIVersion(), "kustomize.toolkit.fluxcd.io/v1");
  EXPECT_EQ(a.GetName(), "apps");
  EXPECT_EQ(a.GetNamespace(), "flux-system");
  EXPECT_EQ(a.GetUID(), "5b1c3a0e-8d53-4f0e-9d5e-2f1a7e0c9b11");
  EXPECT_EQ(a.GetResourceVersion(), "48213");
  EXPECT_EQ(a.GetGeneration(), 3);
  EXPECT_EQ(a.GetObservedGeneration(), 3);
  // Kept as the text found in the object and not parsed as a time, so it need not be a complete
  // timestamp.
  EXPECT_EQ(a.GetLastHandledReconcileAt(), "2026-12-15T10:00:00");
  EXPECT_EQ(a.GetLabels().at("kustomize.toolkit.fluxcd.io/name"), "flux-system");
  EXPECT_EQ(a.GetAnnotations().value("quarnctl/readyMessage"), "Apps are up");
  // Two ways to ask for a missing key: find gives end(), while value gives an empty string.
  // Callers that must tell a missing annotation from an empty one need the first.
  EXPECT_EQ(a.GetAnnotations().find("absent"), a.GetAnnotations().end());
  EXPECT_EQ(a.GetAnnotations().value("absent"), "");
  EXPECT_FALSE(a.Suspended());
  // Stops the test before the indexing below if the list is short.
  ASSERT_EQ(a.GetConditions().size(), 2u);
  // Refers into the adapter's own list, so it is valid only while the adapter lives.
  const Condition& ready = a.GetConditions()[0];
  EXPECT_EQ(ready.type, "Ready");
  EXPECT_EQ(ready.status, "True");
  EXPECT_EQ(ready.observedGeneration, 3);
  EXPECT_EQ(ready.lastTransitionTime, "2026-12-15T10:00:05Z");
  EXPECT_EQ(ready.reason, "ReconciliationSucceeded");
  // The dependency in platform shows that a namespace given in an entry wins over the object's own
  // flux-system.
  EXPECT_EQ(a.ListDependencies(),
            (std::vector<std::string>{"Kustomization/flux-system/infra", "Kustomization/platform/crds",
                                      "GitRepository/flux-system/flux-system"}));
}

// Each object holds differing revision strings, so an adapter that read the wrong status field
// would return a value that does not match.
TEST(FluxAdapter, DecodesRevisionsPerKind) {
  const std::string git = "main@sha1:4e1243bd22c66e76c2ba9eddc1f91394e57f9f83";
  const std::string digest = "latest@sha256:7f8e2d41c0b2ad3c8e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f";

  // Three revisions sit side by side here: the one last tried, the one last applied, and the
  // origin revision behind the applied one.
  FluxAdapter kustomization = decode({{"kind", "Kustomization"},
                                      {"status",
                                       {{"lastAttemptedRevision", digest},
                                        {"lastAppliedRevision", "old@sha256:00"},
                                        {"lastAppliedOriginRevision", git}}}});
  EXPECT_EQ(kustomization.GetLastAttemptedRevision(), digest);
  EXPECT_EQ(kustomization.GetLastAppliedRevision(), "old@sha256:00");
  EXPECT_EQ(kustomization.GetLastAppliedOriginRevision(), git);

  // Status and spec are read independently: helmChart and chartRef can both be present, and both
  // are kept even though they name different objects.
  FluxAdapter release = decode(
      {{"kind", "HelmRelease"},
       {"spec", {{"chartRef", {{"kind", "OCIRepository"}, {"name", "podinfo"}, {"namespace", "charts"}}}}},
       {"status", {{"lastAttemptedRevision", "6.0.3+7f8e2d41c0b2"}, {"helmChart", "flux-system/apps-podinfo"}}}});
  EXPECT_EQ(release.GetLastAttemptedRevision(), "6.0.3+7f8e2d41c0b2");
  EXPECT_EQ(release.GetHelmChart(), "flux-system/apps-podinfo");
  EXPECT_EQ(release.GetChartRef().kind, "OCIRepository");
  EXPECT_EQ(release.GetChartRef().name, "podinfo");
  EXPECT_EQ(release.GetChartRef().ns, "charts");
  // A field missing from the object reads as an empty string, not as an error.
  EXPECT_EQ(release.GetLastAppliedRevision(), "");

  // A chart has a revision of its own, 6.0.3, and separately remembers the revision of the source
  // it was made from.
  FluxAdapter chart =
      decode({{"kind", "HelmChart"},
              {"status", {{"artifact", {{"revision", "6.0.3"}}}, {"observedSourceArtifactRevision", git}}}});
  EXPECT_EQ(chart.GetArtifactRevision(), "6.0.3");
  EXPECT_EQ(chart.GetObservedSourceArtifactRevision(), git);

  // The origin revision is stored under a member whose name contains dots. It is a single key in
  // the artifact's metadata, not a path of nested members.
  FluxAdapter oci = decode(
      {{"kind", "OCIRepository"},
       {"status", {{"artifact", {{"revision", digest}, {"metadata", {{"org.opencontainers.image.revision", git}}}}}}}});
  EXPECT_EQ(oci.GetArtifactRevision(), digest);
  EXPECT_EQ(oci.GetArtifactOriginRevision(), git);

  // A source without an artifact yet holds no revision, which never matches anything.
  FluxAdapter fresh = decode({{"kind", "GitRepository"}, {"status", {{"observedGeneration", 1}}}});
  EXPECT_EQ(fresh.GetArtifactRevision(), "");

  // Calls the decoder directly because the error is what matters here: a revision given as the
  // number 7 is reported under its dotted path.
  DecodedAdapter odd = decodeFluxAdapter(FluxKind::GitRepository,
                                         {{"kind", "GitRepository"}, {"status", {{"artifact", {{"revision", 7}}}}}});
  ASSERT_TRUE(odd.error);
  EXPECT_NE(odd.error->message().find("status.artifact.revision"), std::string::npos);
}

TEST(FluxAdapter, KeepsTheWholeObjectWithoutManagedFields) {
  // Kept apart from the adapter so that the expected object can be derived from it by removing a
  // single member.
  json original = loadFixture("kustomization_apps.json");
  FluxAdapter a = decode(original);
  // Searches the stored text itself, so managedFields must be gone from what is kept and not just
  // hidden when a copy is made.
  EXPECT_EQ(a.JSON().find("managedFields"), std::string::npos);
  json copy = a.DeepCopyObject();
  json expected = original;
  expected["metadata"].erase("managedFields");
  EXPECT_EQ(copy, expected);
  // The copy is the caller's own: changing it leaves the adapter alone.
  copy["metadata"]["annotations"]["x"] = "y";
  // Asks for a second copy, which must still match after the first one was changed.
  EXPECT_EQ(a.DeepCopyObject(), expected);
  EXPECT_FALSE(a.GetAnnotations().contains("x"));
}

TEST(FluxAdapter, SharesTheTextItIsGivenInsteadOfCopyingIt) {
  json object = loadFixture("kustomization_apps.json");
  // With managedFields taken out beforehand, the text handed over already has the form the adapter
  // is expected to keep.
  object["metadata"].erase("managedFields");
  auto text = std::make_shared<const std::string>(object.dump());
  FluxAdapter a = decodeFluxAdapter(FluxKind::Kustomization, object, text).adapter;
  // Compares addresses, not contents: the adapter must hold the very string it was given, which an
  // equal copy would not satisfy.
  EXPECT_EQ(&a.JSON(), text.get());
  EXPECT_EQ(a.DeepCopyObject(), object);
  EXPECT_EQ(a.GetName(), object["metadata"]["name"].get<std::string>());
}

// Decoding goes on after a bad field, so one error message gathers the paths of several problems
// while the adapter keeps what could be read.
TEST(FluxAdapter, WronglyTypedFieldsAreReportedAndTheRestIsKept) {
  DecodedAdapter d = decodeFluxAdapter(FluxKind::Kustomization, loadFixture("wrongly_typed.json"));
  ASSERT_TRUE(d.error);
  const std::string& text = d.error->message();
  // List entries are named by index and annotations by key, so the message points at the exact
  // entry.
  for (const char* path :
       {"metadata.generation", "metadata.annotations[n]", "spec.suspend", "spec.dependsOn[1]", "spec.dependsOn[2].name",
        "status.conditions[0].observedGeneration", "status.conditions[1]"}) {
    EXPECT_NE(text.find(path), std::string::npos) << path << " in " << text;
  }
  const FluxAdapter& a = d.adapter;
  EXPECT_EQ(a.GetName(), "odd");
  // A generation of the wrong type is left at zero.
  EXPECT_EQ(a.GetGeneration(), 0);
  EXPECT_EQ(a.GetObservedGeneration(), 3);  // 3.0 is an integral number
  EXPECT_FALSE(a.Suspended());
  // The badly typed annotation n is left out, not kept with an empty value.
  EXPECT_EQ(a.GetAnnotations().toMap(), (StringMap{{"a", "b"}}));
  // The two bad dependencies end differently. Entry 1 is itself of the wrong type and vanishes;
  // entry 2 only has a bad name, so it stays with an empty one and gives
  // "Kustomization/flux-system/".
  EXPECT_EQ(a.ListDependencies(),
            (std::vector<std::string>{"Kustomization/flux-system/infra", "Kustomization/flux-system/",
                                      "GitRepository/flux-system/repo"}));
  // The second condition is dropped as a whole. The first survives with its message intact, and
  // only its observedGeneration falls back to zero.
  ASSERT_EQ(a.GetConditions().size(), 1u);
  EXPECT_EQ(a.GetConditions()[0].message, "Daten übernommen ✓");
  EXPECT_EQ(a.GetConditions()[0].observedGeneration, 0);
}

TEST(FluxAdapter, NeverThrowsOnOddDocuments) {
  // Covers roots that are not objects, sections of the wrong type, numbers outside the 64-bit
  // signed range and bytes that are not UTF-8. The checks after the loop pick entries 5 and 6 by
  // position, so new documents belong at the end.
  const std::vector<json> odd = {
      json(),
      json::array({1, 2}),
      json("text"),
      {{"kind", 5}, {"metadata", "nope"}, {"spec", json::array()}, {"status", 3}},
      {{"metadata", {{"name", nullptr}, {"generation", 1e300}}}},
      {{"metadata", {{"generation", 18446744073709551615ull}}}},
      {{"metadata", {{"name", std::string("bad\xff\xfeutf8")}}}},
  };
  for (const auto& o : odd) {
    // The kind is passed in and not taken from the document, so each odd document goes through the
    // field reading of several kinds.
    for (FluxKind kind : {FluxKind::Kustomization, FluxKind::HelmRelease, FluxKind::HelmChart, FluxKind::HelmRepository,
                          FluxKind::GitRepository, FluxKind::OCIRepository}) {
      // Declared outside the macro because the decoded adapter is used again in the next two
      // checks.
      DecodedAdapter d;
      // The replace handler matters for the failure message: a plain dump throws on the document
      // with invalid UTF-8.
      ASSERT_NO_THROW(d = decodeFluxAdapter(kind, o)) << o.dump(-1, ' ', false, json::error_handler_t::replace);
      EXPECT_NO_THROW((void)d.adapter.ListDependencies());
      EXPECT_NO_THROW((void)d.adapter.DeepCopyObject());
    }
  }
  // Not throwing does not mean silence: a root that is no object is still reported.
  EXPECT_TRUE(decodeFluxAdapter(FluxKind::GitRepository, json::array()).error);
  // 18446744073709551615 is beyond the largest signed 64-bit number. It must give 0, where a plain
  // cast would wrap to -1.
  EXPECT_EQ(decodeFluxAdapter(FluxKind::GitRepository, odd[5]).adapter.GetGeneration(), 0);
  // The unreadable bytes are replaced in the text, which stays valid JSON.
  EXPECT_TRUE(decodeFluxAdapter(FluxKind::GitRepository, odd[6]).adapter.DeepCopyObject().is_object());
}

}  // namespace
}  // namespace quarnctl::flux
