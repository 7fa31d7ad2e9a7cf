#include "util/logger.h"

#include <time.h>
#include <unistd.h>

#include <iterator>
#include <mutex>

#include "util/files.h"

namespace quarnctl::util {

namespace {
std::mutex sinkMutex;
std::function<void(std::string_view)> sink;
bool discarding = false;

constexpr size_t kBatchFlushBytes = size_t(64) << 10;
// Whether a LogBatch is open on this thread, and the lines it gathered.
thread_local bool batching = false;
thread_local std::string batched;

// Writes what this thread's batch gathered. Call with sinkMutex held.
void flushBatchLocked() {
  if (batched.empty()) return;
  if (!discarding) (void)writeAll(STDERR_FILENO, batched);  // nowhere to report a failure
  batched.clear();
}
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
  // The date and time to the second are worked out once a second per thread:
  // a burst of lines formats only the microseconds.
  thread_local time_t cachedSecs = -1;
  thread_local std::string cachedPrefix;
  if (secs != cachedSecs || cachedPrefix.empty()) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    cachedPrefix = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecs = secs;
  }
  std::string header = cachedPrefix;
  fmt::format_to(std::back_inserter(header), "{:06d} ", frac);
  return header;
}

namespace {
void emit(std::string& line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(sinkMutex);
  if (discarding) return;
  if (sink) {
    sink(line);
  } else if (batching) {
    batched.append(line);
    if (batched.size() >= kBatchFlushBytes) flushBatchLocked();
  } else {
    (void)writeAll(STDERR_FILENO, line);  // nowhere to report a failure
  }
}
}  // namespace

void logLine(std::string_view message) {
  std::string line = logHeader(std::chrono::system_clock::now());
  line.append(message);
  emit(line);
}

void logBareLine(std::string_view message) {
  std::string line(message);
  emit(line);
}

LogBatch::LogBatch() : outermost_(!batching) { batching = true; }

LogBatch::~LogBatch() {
  if (!outermost_) return;
  std::lock_guard lock(sinkMutex);
  flushBatchLocked();
  batching = false;
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex);
  sink = std::move(s);
}

void discardLogs() {
  std::lock_guard lock(sinkMutex);
  flushBatchLocked();  // what was logged before stays logged
  discarding = true;
}

}  // namespace quarnctl::util
