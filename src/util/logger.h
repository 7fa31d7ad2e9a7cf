// The process logger: one line per message on standard error, headed by the
// local date and time with microseconds ("2026/12/15 12:08:21.123456 text").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace quarnctl::util {

// Writes one message; a line feed is added when it does not end with one.
void logLine(std::string_view message);

// A line without the header, for lines that a reader recognises by how they
// begin (GitHub's workflow commands); batched and redirected like the others.
void logBareLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS.ffffff " in local time.
std::string logHeader(std::chrono::system_clock::time_point t);

// While one lives, the lines this thread logs to standard error are gathered
// and written together when it ends (or once 64 KiB are gathered): a burst of
// thousands of lines costs a few writes instead of one each. Nested batches
// join the outer one.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  bool outermost_;
};

// Replaces where whole log lines go (header included). nullptr restores
// standard error.
void setLogSink(std::function<void(std::string_view line)> sink);
// Drops every later line, for the rest of the process.
void discardLogs();

}  // namespace quarnctl::util
