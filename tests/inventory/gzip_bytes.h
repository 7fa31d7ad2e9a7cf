// Gzip compression for test data (the program itself only decompresses).
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace quarnctl::inventory::testing {

inline std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own wrapper.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room for
  // everything. The surplus is cut off afterwards.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace quarnctl::inventory::testing
