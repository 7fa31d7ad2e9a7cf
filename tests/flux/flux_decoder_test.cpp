#include "flux/flux_decoder.h"

#include <gtest/gtest.h>

#include "flux/objects.h"
#include "oracles/flux_tree_reading.h"

namespace quarnctl::flux {
namespace {

using testing::json;
using testing::loadFixture;

std::shared_ptr<const std::string> textOf(const std::string& text) { return std::make_shared<const std::string>(text); }

// The one pass reads `text` as the tree reading does: the same record, a
// problem exactly when that names one.
void expectReadAsTheTreeReadsIt(const std::string& text) {
  SCOPED_TRACE(text);
  auto shared = textOf(text);
  auto decoded = decodeFluxText(shared);
  ASSERT_TRUE(decoded.has_value());
  json object = json::parse(text);
  auto kind = parseFluxKind(object.value("kind", ""));
  ASSERT_TRUE(kind.has_value());
  auto tree = oracles::treeFluxRecord(*kind, object);
  EXPECT_TRUE(oracles::sameRecordFields(decoded->adapter.ClientObject(), *tree.record));
  EXPECT_EQ(decoded->error.has_value(), !tree.problems.empty());
  for (const auto& problem : tree.problems) {
    ASSERT_TRUE(decoded->error);
    EXPECT_NE(decoded->error->message().find(problem), std::string::npos) << decoded->error->message();
  }
  EXPECT_EQ(decoded->adapter.ClientObject().json, shared);  // the text itself, not a copy
}

// Objects of every kind as a server sends them, with every field the record
// holds: the one pass reads them all, and reads them as the tree does.
TEST(DecodeFluxText, ReadsWhatTheTreeReads) {
  std::vector<std::string> texts = {
      loadFixture("kustomization_apps.json").dump(),
      loadFixture("helmrelease_podinfo.json").dump(),
      // pretty-printed text is read just as well
      loadFixture("kustomization_apps.json").dump(2),
      R"({"apiVersion":"helm.toolkit.fluxcd.io/v2","kind":"HelmRelease","metadata":{"name":"r","namespace":"apps"},
          "spec":{"dependsOn":[null,{"name":"db","namespace":"data"}],
                  "chart":{"spec":{"sourceRef":{"kind":"HelmRepository","name":"repo","namespace":"charts"}}},
                  "chartRef":{"kind":"OCIRepository","name":"podinfo","namespace":"charts"}},
          "status":{"lastAttemptedRevision":"6.0.3","helmChart":"apps/apps-r","conditions":[null]}})",
      // fields of other kinds are passed over, whatever their type: a
      // HelmChart's spec.chart is a name
      R"({"kind":"HelmChart","spec":{"chart":"podinfo","sourceRef":{"kind":"GitRepository","name":"g","namespace":"x"},
          "type":5,"dependsOn":["a"]},
          "status":{"artifact":{"revision":"main@sha1:01","metadata":{"org.opencontainers.image.revision":"r"}},
                    "observedSourceArtifactRevision":"s","lastAppliedRevision":"l"},
          "metadata":{"name":"c","namespace":"flux-system","generation":3.0}})",
      R"({"kind":"OCIRepository","metadata":{"name":"o"},"status":{"observedGeneration":2,
          "artifact":{"revision":"latest@sha256:ab","metadata":{"org.opencontainers.image.revision":"main@sha1:cd"}}}})",
      R"({"kind":"HelmRepository","metadata":{"name":"h","annotations":{"z":"1","a":null,"m":"2"}},"spec":{"type":"oci","suspend":true}})",
      // escapes in values and keys; unknown members of every type passed over
      R"({"kind":"GitRepository","metadata":{"name":"g\u00e9","annotations":{"k\"ey":"v\\al","plain":"p"}},
          "extra":[1,2.5,{"x":[true,false,null]}],
          "status":{"conditions":[{"type":"Ready","status":"False","message":"failed: \"path\" not found\n","reason":"R"}]}})",
  };
  for (const auto& text : texts) expectReadAsTheTreeReadsIt(text);
}

TEST(DecodeFluxText, UnescapedTextsViewTheObjectsText) {
  auto text = textOf(R"({"kind":"Kustomization","metadata":{"name":"a","uid":"u-1"},"status":{"conditions":
                         [{"type":"Ready","message":"say \"hi\""}]}})");
  auto decoded = decodeFluxText(text);
  ASSERT_TRUE(decoded.has_value());
  const FluxRecord* record = &decoded->adapter.ClientObject();
  auto inText = [&](std::string_view v) { return v.data() >= text->data() && v.data() < text->data() + text->size(); };
  EXPECT_TRUE(inText(record->uid));
  EXPECT_TRUE(inText(record->conditions[0].type));
  EXPECT_FALSE(inText(record->conditions[0].message));
  EXPECT_EQ(record->conditions[0].message, "say \"hi\"");
  EXPECT_EQ(record->texts, "say \"hi\"");
}

// Oddities are read as a JSON library reads them (a member given twice
// counts as its last occurrence) and noted (a field of another type is left
// at its zero value): the same record as the tree's, the same problems. Texts
// that are no Flux object or no JSON give nothing.
TEST(DecodeFluxText, OdditiesAreReadAsTheTreeReadsThemAndNoted) {
  const std::vector<std::string> odd = {
      loadFixture("wrongly_typed.json").dump(),
      R"({"kind":"Kustomization","metadata":{"name":"a","generation":2},"metadata":{"namespace":"b"}})",
      R"({"kind":"Kustomization","metadata":{"name":"a","name":"b"}})",
      R"({"kind":"Kustomization","metadata":{"name":5,"name":"b"}})",
      R"({"kind":"Kustomization","metadata":{"annotations":{"a":"1","a":null}}})",
      R"({"kind":"Kustomization","metadata":{"annotations":{"a":5,"\u0061":"2","b":[]}}})",
      R"({"kind":"Kustomization","spec":{"dependsOn":["x",{"name":"y","name":1}]},"spec":{"dependsOn":[{"name":"z"}]}})",
      R"({"kind":"Kustomization","metadata":{"generation":1.5}})",
      R"({"kind":"Kustomization","status":{"observedGeneration":9223372036854775808}})",
      R"({"kind":"Kustomization","status":{"conditions":[{"type":"Ready","type":"Healthy"},7,null]}})",
      R"({"kind":"OCIRepository","status":{"artifact":{"metadata":{"org.opencontainers.image.revision":1}}}})",
      R"({"kind":"HelmRelease","spec":"x","status":[]})",
      // the kind named late, or named again as another
      R"({"spec":{"suspend":true,"dependsOn":[{"name":"a"}]},"kind":"Kustomization"})",
      R"({"kind":"HelmChart","spec":{"sourceRef":{"name":"s","namespace":"n"}},"kind":"Kustomization"})",
  };
  for (const auto& text : odd) expectReadAsTheTreeReadsIt(text);

  const std::vector<std::string> none = {
      R"({"kind":5})",
      R"({"kind":"Deployment","metadata":{"name":"a"}})",
      R"(["kind","Kustomization"])",
      R"({"kind":"Kustomization",})",
      R"({"kind":"Kustomization"} x)",
  };
  for (const auto& text : none) EXPECT_FALSE(decodeFluxText(textOf(text)).has_value()) << text;
}

}  // namespace
}  // namespace quarnctl::flux
