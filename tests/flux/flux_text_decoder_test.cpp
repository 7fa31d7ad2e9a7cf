#include "flux/flux_text_decoder.h"

#include <gtest/gtest.h>

#include "flux/objects.h"

namespace quarnctl::flux {
namespace {

using testing::json;
using testing::loadFixture;

std::shared_ptr<const std::string> textOf(const std::string& text) { return std::make_shared<const std::string>(text); }

// The tree decoder's record of the same text.
DecodedAdapter treeDecode(const std::string& text) {
  json object = json::parse(text);
  auto kind = parseFluxKind(object.value("kind", ""));
  EXPECT_TRUE(kind.has_value()) << text;
  return decodeFluxAdapter(kind.value_or(FluxKind::Kustomization), object);
}

// Objects of every kind as a server sends them, with every field the record
// holds: the quick pass reads them all, and reads them as the tree decoder does.
TEST(QuickFluxRecord, ReadsWhatTheTreeDecoderReads) {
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
  for (const auto& text : texts) {
    auto shared = textOf(text);
    auto quick = quickFluxRecord(shared);
    ASSERT_NE(quick, nullptr) << text;
    DecodedAdapter tree = treeDecode(text);
    ASSERT_FALSE(tree.error) << tree.error->message();
    EXPECT_TRUE(sameRecordFields(*quick, tree.adapter.ClientObject())) << text;
    EXPECT_EQ(quick->json, shared);  // the text itself, not a copy
  }
}

TEST(QuickFluxRecord, UnescapedTextsViewTheObjectsText) {
  auto text = textOf(R"({"kind":"Kustomization","metadata":{"name":"a","uid":"u-1"},"status":{"conditions":
                         [{"type":"Ready","message":"say \"hi\""}]}})");
  auto record = quickFluxRecord(text);
  ASSERT_NE(record, nullptr);
  auto inText = [&](std::string_view v) { return v.data() >= text->data() && v.data() < text->data() + text->size(); };
  EXPECT_TRUE(inText(record->uid));
  EXPECT_TRUE(inText(record->conditions[0].type));
  EXPECT_FALSE(inText(record->conditions[0].message));
  EXPECT_EQ(record->conditions[0].message, "say \"hi\"");
  EXPECT_EQ(record->texts, "say \"hi\"");
}

// Oddities go to the tree decoder, which names them; texts that are no Flux
// object or no JSON give nothing.
TEST(QuickFluxRecord, LeavesOdditiesToTheTreeDecoder) {
  const std::vector<std::string> odd = {
      loadFixture("wrongly_typed.json").dump(),
      R"({"kind":"Kustomization","metadata":{"name":"a"},"metadata":{"namespace":"b"}})",
      R"({"kind":"Kustomization","metadata":{"name":"a","name":"b"}})",
      R"({"kind":"Kustomization","metadata":{"annotations":{"a":"1","a":null}}})",
      R"({"kind":"Kustomization","metadata":{"annotations":{"a":"1","\u0061":"2"}}})",
      R"({"kind":"Kustomization","spec":{"dependsOn":["x"]}})",
      R"({"kind":"Kustomization","metadata":{"generation":1.5}})",
      R"({"kind":"Kustomization","status":{"observedGeneration":9223372036854775808}})",
      R"({"spec":{"suspend":true},"kind":"Kustomization"})",  // the kind named too late
      R"({"kind":5})",
      R"({"kind":"Deployment","metadata":{"name":"a"}})",
      R"(["kind","Kustomization"])",
      R"({"kind":"Kustomization",})",
      R"({"kind":"Kustomization"} x)",
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const auto& text : odd) EXPECT_EQ(quickFluxRecord(textOf(text)), nullptr) << text;
}

}  // namespace
}  // namespace quarnctl::flux
