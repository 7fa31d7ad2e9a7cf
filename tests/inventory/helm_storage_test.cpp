/*
 * Checks how Helm release records are unpacked, stage by stage. decodeReleaseData turns Base64
 * text, compressed or not, into the record's JSON; decodeReleaseRecord takes the name and manifest
 * out of that JSON; manifestObjects splits the manifest into the objects it would apply. Each
 * stage is called directly with its own input, so no cluster is needed and a failure points at one
 * stage. Alongside the good input, the tests pin the error texts and the limits on data that grows
 * when it is expanded.
 */
#include "inventory/helm_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/gzip.h"

using namespace quarnctl;
using nlohmann::json;

namespace {

// Builds the record as JSON text, the form that comes out of decodeReleaseData and goes into
// decodeReleaseRecord.
std::string release(std::string manifest) {
  return json{{"name", "podinfo"}, {"version", 3}, {"manifest", std::move(manifest)}}.dump();
}

}  // namespace

TEST(HelmStorage, DecodesPlainAndGzipRecords) {
  std::string record = release("kind: ConfigMap\n");
  // The same record goes through both ways, so the decoder has to tell them apart by the bytes
  // alone.
  for (bool compressed : {false, true}) {
    auto got =
        inventory::decodeReleaseData(util::base64Encode(compressed ? util::gzipCompress(record).value() : record));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, record);
  }
  // Fewer than three bytes cannot carry the gzip magic: taken as they are.
  EXPECT_EQ(*inventory::decodeReleaseData(util::base64Encode("\x1f\x8b")), "\x1f\x8b");
  auto parsed = inventory::decodeReleaseRecord(record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "podinfo");
  EXPECT_EQ(parsed->manifest, "kind: ConfigMap\n");
}

TEST(HelmStorage, BadReleaseData) {
  std::string compressed = util::gzipCompress(release("x")).value();
  std::string corrupt = compressed;
  // XOR with a nonzero value is certain to change both bytes. Only the middle is touched, so the
  // gzip magic at the front survives and the decompressor is still chosen.
  corrupt[compressed.size() / 2] ^= 0x55;
  corrupt[compressed.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* name;
    std::string base64;
    std::string error;
  };
  std::vector<Case> cases = {
      {"not base64", "%%% not base64 %%%", "illegal base64 data in the release record"},
      {"truncated gzip", util::base64Encode(compressed.substr(0, compressed.size() / 2)), "gzip: unexpected EOF"},
      {"gzip magic then garbage", util::base64Encode(std::string("\x1f\x8b\x08garbage-garbage-garbage")), "gzip:"},
      {"corrupt gzip", util::base64Encode(corrupt), "gzip:"},
  };
  // Errors are compared by prefix, since two of the cases fix no more than the "gzip:" that names
  // the failing step.
  for (const auto& c : cases) {
    auto got = inventory::decodeReleaseData(c.base64);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
  }
}

TEST(HelmStorage, DecompressionIsCapped) {
  // 80 MiB of zeros compress to about 80 KiB; the default cap is 64 MiB.
  std::string bomb = util::gzipCompress(std::string(80u << 20, '\0')).value();
  // Proves the input itself is small (under 204800 bytes), so the refusal below must come from the
  // decompressed size. The limit in the message is 64 * 1024 * 1024 = 67108864.
  ASSERT_LT(bomb.size(), 200u << 10);
  auto got = inventory::decodeReleaseData(util::base64Encode(bomb));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gzip: decompressed data exceeds the limit of 67108864 bytes");
}

TEST(HelmStorage, RecordsThatAreNotReleases) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each text fails at a later point than the one before: parsing, the type of the top-level
  // value, then the type of a field.
  for (const auto& c : std::vector<Case>{
           {"not json at all", "the release record is not valid JSON"},
           {"[1, 2]", "the release record is a JSON array, not an object"},
           {R"({"name": "x", "manifest": 42})", "the release record's \"manifest\" is a number, not a string"},
       }) {
    auto got = inventory::decodeReleaseRecord(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A record without a manifest is a release that applied nothing.
  auto empty = inventory::decodeReleaseRecord(R"({"name": "x", "info": {}})");
  // A missing manifest gives an empty string and no error, unlike the manifest of the wrong type
  // above.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->manifest, "");
}

TEST(HelmStorage, ManifestObjects) {
  // Four objects should survive. The kustomize.config.k8s.io documents are dropped whatever the
  // case of their kind, the List is replaced by its named items, and documents that are empty or
  // lack a name or an apiVersion are passed over without an error.
  auto got = inventory::manifestObjects(R"(---
# Source: podinfo/templates/service.yaml
apiVersion: v1
kind: Service
metadata:
  name: podinfo
---
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
metadata:
  name: not-an-object
---
apiVersion: kustomize.config.k8s.io/v1beta1
kind: kustomization
metadata: {name: lower-case-too}
---
apiVersion: v1
kind: List
items:
- {apiVersion: v1, kind: ConfigMap, metadata: {name: from-list-1}}
- {apiVersion: v1, kind: ConfigMap, metadata: {}}
- {apiVersion: v1, kind: ConfigMap, metadata: {name: from-list-2, namespace: other}}
---
apiVersion: v1
kind: ConfigMap
metadata: {namespace: x}
---
kind: ConfigMap
metadata: {name: no-api-version}
---
---
{"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "podinfo"}}
)");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  for (const auto& o : *got) names.push_back(o["metadata"]["name"]);
  // Document order is kept, and the two objects called "podinfo", a Service and a Deployment, both
  // stay.
  EXPECT_EQ(names, (std::vector<std::string>{"podinfo", "from-list-1", "from-list-2", "podinfo"}));
  EXPECT_EQ((*got)[3]["kind"], "Deployment");
}

TEST(HelmStorage, BadManifests) {
  auto invalid = inventory::manifestObjects("apiVersion: v1\nkind: [unclosed\n");
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().message().empty());

  // Nested aliases: "a" holds 10 scalars and each of the eight lines from "b" to "i" refers ten
  // times to the line before. Fully expanded, "i" would hold 10^9 scalars from a few hundred bytes
  // of text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  auto expanded = inventory::manifestObjects(bomb);
  // The expansion must be refused with an error and not attempted, or the test would run out of
  // memory.
  ASSERT_FALSE(expanded);
}
