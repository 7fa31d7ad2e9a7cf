#include "util/logger.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

#include "util/files.h"

namespace quarnctl::util {

namespace {
std::mutex sinkMutex;
std::function<void(std::string_view)> sink;
bool discarding = false;
}  // namespace

std::string logHeader(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void logLine(std::string_view message) {
  std::string line = logHeader(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(sinkMutex);
  if (discarding) return;
  if (sink) {
    sink(line);
  } else {
    (void)writeAll(STDERR_FILENO, line);  // nowhere to report a failure
  }
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex);
  sink = std::move(s);
}

void discardLogs() {
  std::lock_guard lock(sinkMutex);
  discarding = true;
}

}  // namespace quarnctl::util
