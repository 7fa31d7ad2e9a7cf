#pragma once

#include <cstddef>
#include <string>

namespace quarnctl::util {

// n characters drawn uniformly from [a-zA-Z0-9] with a non-cryptographic
// generator seeded differently in every process.
std::string RandomString(size_t n);

}  // namespace quarnctl::util
