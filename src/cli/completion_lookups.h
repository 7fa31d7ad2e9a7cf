// The kubeconfig and cluster reads behind shell completion.
#pragma once

#include "cli/completion.h"
#include "cli/options.h"

namespace quarnctl::cli {

// Lookups through the connection options typed so far. They must answer
// while the user waits at the prompt: every read shares one short deadline,
// and any failure (no kubeconfig, no cluster, no permission) gives nothing.
CompletionLookups clusterCompletionLookups(const ConnectionFlags& flags);

}  // namespace quarnctl::cli
