// The resource a command is aimed at, as users type it: "Kind/namespace/name"
// or "Kind/name" (the namespace then comes from --namespace or the context),
// the kind in any letter case or as Flux's short name ("ks", "hr", ...).
// Commands show and compare it as the canonical "Kind/namespace/name".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "flux/flux_kinds.h"
#include "kube/object_ref.h"
#include "util/error.h"

namespace quarnctl::cli {

// The namespace for "Kind/name"; asked only for that form, so that a command
// line naming the namespace does not need a kubeconfig to be read.
using DefaultNamespace = std::function<util::Result<std::string>()>;

// The kind a user names: the kind, its plural or Flux's short name, in any
// letter case.
std::optional<flux::FluxKind> kindFromUserText(std::string_view text);

// The target with its kind as the object's `kind` field spells it and its
// namespace always set. A malformed target gives the one message the
// commands print.
util::Result<kube::ObjectRef> parseTarget(std::string_view text, const DefaultNamespace& defaultNamespace);

}  // namespace quarnctl::cli
