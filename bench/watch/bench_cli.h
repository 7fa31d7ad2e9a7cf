// What the benchmark programs share besides their cluster: reading their
// options and summing up their runs.
#pragma once

#include <string>
#include <vector>

namespace quarnctl::bench {

// The value that follows option argv[i], advancing i past it; without one,
// prints the usage and exits with status 2.
std::string optionValue(int argc, char** argv, int& i, const char* usage);

// The median of the runs' figures (0 when there is none).
double median(std::vector<double> values);

}  // namespace quarnctl::bench
