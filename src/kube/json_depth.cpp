/*
 * Scans JSON text byte by byte, counting open brackets outside strings, and stops at the first one
 * past the limit.
 */
#include "kube/json_depth.h"

namespace quarnctl::kube {

bool nestedDeeperThan(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[':
        if (++depth > maxDepth) return true;
        break;
      case '}':
      case ']':
        // A stray closing bracket must not wrap the unsigned count.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace quarnctl::kube
