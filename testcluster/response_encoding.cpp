/*
 * Tells whether an Accept-Encoding value admits gzip: entries are split at commas, and the first
 * "gzip" or "*" without a zero weight decides.
 */
#include "testcluster/response_encoding.h"

#include "util/text.h"

namespace quarnctl::testcluster {

bool acceptsGzip(std::string_view header) {
  for (std::string_view item : util::split(header, ',')) {
    size_t semi = item.find(';');
    std::string_view coding = util::trim(item.substr(0, semi));
    if (coding != "gzip" && coding != "*") continue;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      size_t q = params.find("q=");
      if (q != std::string_view::npos) {
        std::string_view value = params.substr(q + 2);
        // "0.0" holds nothing but zeros and dots and is passed over; "0.3" is accepted.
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
