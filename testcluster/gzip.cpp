/*
 * Compresses a buffer to gzip in one pass and reads an Accept-Encoding value to tell if gzip may
 * be sent.
 */
#include "testcluster/gzip.h"

#include <zlib.h>

namespace quarnctl::testcluster {

std::optional<std::string> gzipCompress(std::string_view data, int level) {
  z_stream strm{};
  // 15 window bits + 16: a gzip header instead of a zlib one.
  if (deflateInit2(&strm, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  out.resize(deflateBound(&strm, static_cast<uLong>(data.size())) + 32);
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm.avail_in = static_cast<uInt>(data.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  // A single call with Z_FINISH has to take all the input, which the deflateBound size allows for;
  // any result but Z_STREAM_END means an incomplete stream and is refused below.
  int ret = deflate(&strm, Z_FINISH);
  // avail_out now holds the unused space, so the difference is the compressed length the buffer is
  // cut to.
  size_t written = out.size() - strm.avail_out;
  deflateEnd(&strm);
  if (ret != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

bool acceptsGzip(std::string_view header) {
  size_t i = 0;
  while (i < header.size()) {
    size_t comma = header.find(',', i);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = header.substr(i, comma - i);
    i = comma + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding != "gzip" && coding != "*") continue;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      size_t q = params.find("q=");
      if (q != std::string_view::npos) {
        std::string_view value = params.substr(q + 2);
        // Only a value made of zeros and dots rules the entry out: "0" and "0.000" do, while "0.5"
        // contains a 5 and is accepted.
        if (value.starts_with("0") && value.find_first_not_of("0.", 0) == std::string_view::npos) {
          continue;
        }
      }
    }
    return true;
  }
  return false;
}

}  // namespace quarnctl::testcluster
