// Whole-file reads and complete writes to file descriptors.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarnctl::util {

// The file's bytes. The error reads "open <path>: <reason>", with
// "no such file or directory" for a missing file.
Result<std::string> readFile(const std::string& path);

// Writes all of `data`, retrying interrupted and short writes. Returns 0, or
// the errno of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace quarnctl::util
