/*
 * Checks writeAll and readFile on real descriptors, with a 3 MiB round trip and with calls that
 * must fail.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/files.h"

using namespace quarnctl::util;

TEST(Files, WritesEverythingAndReadsItBack) {
  auto path = std::filesystem::temp_directory_path() / ("util_files_test_" + std::to_string(::getpid()));
  std::string data(3 << 20, '\0');
  // 31 is odd, so the pattern passes through all 256 byte values, NUL included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeAll(fd, data), 0);
  ::close(fd);
  EXPECT_EQ(readFile(path).value(), data);
  std::filesystem::remove(path);
}

TEST(Files, ReportsTheFailure) {
  auto missing = readFile("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/file: no such file or directory");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The descriptor is already closed; writeAll returns the errno value itself.
  EXPECT_EQ(writeAll(fds[1], "x"), EBADF);
  ::close(fds[0]);
}
