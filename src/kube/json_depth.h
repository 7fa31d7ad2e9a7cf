// The nesting depth of JSON text, found with one pass over its bytes (strings
// and escapes skipped), so that too deep data is refused before it is parsed
// into a tree that recursive code would walk.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnctl::kube {

// Whether arrays and objects in `text` nest deeper than `maxDepth` levels
// ("[]" is one level, "[[]]" two). Malformed text is not judged here: the
// parser reports it.
bool nestedDeeperThan(std::string_view text, size_t maxDepth);

}  // namespace quarnctl::kube
