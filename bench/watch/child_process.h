// A measured child process: started with its output sent to files, sampled
// through /proc while it runs (CPU time, peak memory) and reaped with wait4.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarnctl::bench {

struct ChildExit {
  int status = -1;        // exit status, or 128 + signal
  bool killed = false;    // ended by us after the time limit
  double seconds = 0;     // from start to exit, wall clock
  long maxRssKb = 0;      // peak resident set size, sampled every millisecond
  double cpuSeconds = 0;  // user + system
};

class ChildProcess {
 public:
  // Starts argv (argv[0] a path) with standard output and error written to
  // the given files ("/dev/null" to drop them).
  ChildProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  double elapsedSeconds() const;
  // Waits for the exit, polling every millisecond so the wall time is close
  // to the real end; kills the child with SIGKILL when it is still running
  // `limit` from now.
  ChildExit wait(std::chrono::milliseconds limit);
  // Sends `sig` and waits for the exit.
  ChildExit stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // User + system CPU time of the whole process so far (/proc/<pid>/stat).
  double cpuSeconds() const;
  // Peak resident set size so far (VmHWM of /proc/<pid>/status), in KiB.
  long peakRssKb() const;

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  bool reaped_ = false;
};

}  // namespace quarnctl::bench
