// Bounds on what the API server may send: a hostile or broken server must not
// make the program take unbounded memory or recurse without end. The values
// are generous: far above any real Kubernetes object (etcd refuses values
// over 1.5 MiB by default) and any list a real cluster returns.
#pragma once

#include <cstddef>

namespace quarnctl::kube {

// One object as the server sends it, in a list or a watch event: the text
// the program keeps of it (and every text it reads from it) is at most this.
inline constexpr size_t kMaxObjectBytes = 64u << 20;

// One event line of a watch stream (its object plus the event's framing).
inline constexpr size_t kMaxWatchEventBytes = kMaxObjectBytes + (1u << 10);

// One list response body.
inline constexpr size_t kMaxListBodyBytes = size_t(4) << 30;

// One response body collected whole (a get, discovery, a patch, a Helm
// storage Secret, an error): lists and watches are decoded as they stream and
// have their own bounds above.
inline constexpr size_t kMaxResponseBodyBytes = 64u << 20;

// Nesting of arrays and objects in one object. Deeper data is refused while
// it is scanned, before any recursive code (serialising, comparing) sees it.
inline constexpr size_t kMaxJsonDepth = 1000;

// A Helm release decoded from its storage Secret (base64, then gzip): the
// gzip is refused once it inflates past this.
inline constexpr size_t kMaxHelmReleaseBytes = 64u << 20;

}  // namespace quarnctl::kube
