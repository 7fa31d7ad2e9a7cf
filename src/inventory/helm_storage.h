// Reading Helm's release storage: the "release" value of a storage Secret is
// Base64 text of a (usually gzip-compressed) JSON release record whose
// `manifest` is the YAML stream of every object the release applied. A
// HelmRelease's inventory is read from there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/object_reads.h"
#include "kube/limits.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::inventory {

// Base64-decodes the value and decompresses it when it starts with the gzip
// magic (1F 8B 08). Release records are a few megabytes at most; the bound
// stops a small compressed Secret from expanding into gigabytes.
util::Result<std::string> decodeReleaseData(std::string_view base64Text, size_t maxBytes = kube::kMaxHelmReleaseBytes);

// The part of the release record that is read.
struct hrStorage {
  std::string name;
  std::string manifest;
};
util::Result<hrStorage> decodeReleaseRecord(std::string_view jsonText);

// The objects of a manifest stream, in order: documents with apiVersion, kind
// and metadata.name; a document holding an `items` list contributes its
// items; kustomize configuration documents and anything else are skipped.
util::Result<std::vector<nlohmann::json>> manifestObjects(std::string_view manifest);

// The objects of the HelmRelease's latest release, read live from its
// cluster, and the CRDs it installed when its install or upgrade policy
// manages CRDs. No release recorded, or no storage Secret: no objects.
util::Result<AppliedObjects> getHelmReleaseInventory(const util::ContextPtr& ctx, const nlohmann::json& helmRelease,
                                                     const ConnectionPtr& conn);

}  // namespace quarnctl::inventory
