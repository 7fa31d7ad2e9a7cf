// Gzip for response bodies. The server compresses large responses itself,
// like a real API server (level 1, above 128 KiB, gzip only): the HTTP
// library would otherwise pick brotli at its slowest setting for clients
// that offer it, which turns a 10 MB list into tens of seconds.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnctl::testcluster {

constexpr size_t kGzipThresholdBytes = 128 * 1024;
constexpr int kGzipLevel = 1;

// Whether an Accept-Encoding header value admits gzip (and not as q=0).
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace quarnctl::testcluster
