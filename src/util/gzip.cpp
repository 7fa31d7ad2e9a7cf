/*
 * Compresses and decompresses gzip data held in memory, through zlib. Compression is a single call
 * into a buffer sized up front; decompression runs in rounds through a fixed 64 KiB buffer, so
 * that the output can be measured before it grows. Both give zlib its input as a plain pointer and
 * length, and report failures as a Result.
 */
#include "util/gzip.h"

#include <zlib.h>

namespace quarnctl::util {

namespace {
// 15 window bits + 16: a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

Bytef* bytes(std::string_view data) { return reinterpret_cast<Bytef*>(const_cast<char*>(data.data())); }
}  // namespace

Result<std::string> gzipCompress(std::string_view data, int level) {
  // Zeroed, so that zlib finds null allocator hooks and uses its own.
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: cannot initialise compression");
  }
  // Asked after deflateInit2, as the bound depends on the stream's settings. With this much room
  // one Z_FINISH call can end the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = bytes(data);
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail(errorf("gzip: compression failed ({})", rc));
  out.resize(written);
  return out;
}

Result<std::string> gunzip(std::string_view data, size_t maxBytes) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return fail("gzip: cannot initialise decompression");
  // Declared once inflateInit2 has succeeded, so each return below, or an exception from append(),
  // frees the state.
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  zs.next_in = bytes(data);
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(buf) - zs.avail_out;
    // Tested before the append, so `out` never exceeds the limit: with 100000, a first full round
    // (65536) is kept and a second (131072 in all) is refused. Exactly `maxBytes` is accepted.
    if (out.size() + produced > maxBytes) {
      return fail(errorf("gzip: decompressed data exceeds the limit of {} bytes", maxBytes));
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_DATA_ERROR) return fail(errorf("gzip: invalid data: {}", zs.msg ? zs.msg : "corrupt stream"));
    if (rc == Z_MEM_ERROR) return fail("gzip: out of memory");
    // Output space is fresh in each round, so no progress means that the input ran out before the
    // stream's end. Empty input ends here too.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      return fail("gzip: unexpected EOF");
    }
    if (rc != Z_OK) return fail(errorf("gzip: decompression failed ({})", rc));
  }
}

bool hasGzipMagic(std::string_view data) { return data.starts_with("\x1f\x8b\x08"); }

}  // namespace quarnctl::util
