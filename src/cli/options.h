// The connection options, which every command takes.
#pragma once

#include "kube/config.h"

namespace quarnctl::cli {

// The standard Kubernetes connection options, valid after any command: the
// parser fills the client kit's own record.
struct ConnectionFlags : kube::ConnectionOptions {
  // Accepted like kubectl's; watching every namespace is the default.
  bool allNamespaces = false;
};

}  // namespace quarnctl::cli
