// Gzip streams (RFC 1952) in memory: Helm release records and HTTP bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarnctl::util {

// `level` is zlib's: 1 (fastest) to 9 (smallest).
Result<std::string> gzipCompress(std::string_view data, int level = 6);

// Decompresses one gzip stream. A stream that is cut short or corrupt, or that
// would expand beyond `maxBytes` (a small input can expand into gigabytes), is
// an error.
Result<std::string> gunzip(std::string_view data, size_t maxBytes);

// Whether the data starts with the gzip magic and the deflate method (1F 8B 08).
bool hasGzipMagic(std::string_view data);

}  // namespace quarnctl::util
