/*
 * Takes option values out of argv and reduces repeated measurements to one middle figure.
 */
#include "watch/bench_cli.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace quarnctl::bench {

std::string optionValue(int argc, char** argv, int& i, const char* usage) {
  if (i + 1 >= argc) {
    fmt::print(stderr, "{} needs a value\n{}", argv[i], usage);
    std::exit(2);
  }
  return argv[++i];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // {1, 2, 4, 9} gives (2 + 4) / 2 = 3, and {1, 2, 9} gives values[1] = 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace quarnctl::bench
