// Runs a program (the real quarnctl binary, kubectl, ...) as a child process
// for end-to-end tests: arguments, extra environment, captured output, exit
// status, and signals.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarnctl::testing {

struct ProcessResult {
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // killed after the time limit
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts argv[0] (searched in PATH) with the environment of this process
  // plus `env`.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig);
  // Waits for the end (killing the child after `limit`) and returns what it
  // printed.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Standard error so far; for waiting until a line appears.
  std::string errSoFar() const;
  std::string outSoFar() const;
  // Polls until `text` appears on standard error (true) or the limit passes.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void pump();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread reader_;
  std::atomic<bool> finished_{false};  // signal() may come from another thread than wait()
  int status_ = -1;
};

ProcessResult runProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The quarnctl binary under test.
std::string quarnctlBinary();

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quarnctl::testing
