// Whole-file reads and complete writes to file descriptors.
#pragma once

#include <functional>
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

// Writes a file through `write`, given the descriptor to write to: a new file
// of mode 0600 beside the path, renamed over it once written, so that no
// reader ever sees half a file and a file or a symbolic link at the path is
// replaced, never written through. A device or a pipe is written in place:
// there is no file to replace. Errors read "open <path>: <reason>" when the
// file cannot be made or put in place; those of `write` are returned as they
// are, and the new file is then removed.
Status replaceFile(const std::string& path, const std::function<Status(int fd)>& write);

}  // namespace quarnctl::util
