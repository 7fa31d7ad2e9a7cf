/*
 * Spawns a program with its standard streams redirected, then polls it until it exits or runs out
 * of time. wait() does the reaping and fills in the ChildExit; stop() and the destructor go
 * through it after sending a signal. The reaped_ flag keeps a finished child from being signalled
 * or waited for again, since its pid may by then belong to another process.
 */
#include "watch/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarnctl::bench {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outPath,
                           const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These pointers borrow the strings of argv, which outlive the spawn call; the null entry ends
  // the list as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Read before the spawn, so the measured time includes starting the process.
  started_ = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) stop(SIGKILL);
}

double ChildProcess::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

ChildExit ChildProcess::wait(std::chrono::milliseconds limit) {
  ChildExit out;
  // Once the child is reaped, a further call gets a default result with status -1.
  if (reaped_) return out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  long peakKb = 0;
  for (;;) {
    // The peak comes from VmHWM sampled while the child runs, not from
    // ru_maxrss: Linux carries the parent's high-water mark over the exec of
    // a child spawned from it, and this parent holds a whole test cluster.
    peakKb = std::max(peakKb, peakRssKb());
    // WNOHANG makes this return 0 while the child runs. The memory sample comes first because the
    // /proc entry disappears once the child is reaped.
    pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) break;
    if (r < 0) return out;
    // After the kill the loop goes on until wait4 collects the child; the flag keeps the signal
    // from being sent twice.
    if (std::chrono::steady_clock::now() > deadline && !out.killed) {
      kill(pid_, SIGKILL);
      out.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reaped_ = true;
  out.seconds = elapsedSeconds();
  // An exit(3) gives 3, and a death by SIGKILL gives 128 + 9 = 137.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.maxRssKb = peakKb;
  out.cpuSeconds =
      usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return out;
}

ChildExit ChildProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (reaped_) return {};
  kill(pid_, sig);
  return wait(limit);
}

double ChildProcess::cpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the ')' and the space after it, so the first field read is number 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come first (state to cmajflt), then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ChildProcess::peakRssKb() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the colon and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace quarnctl::bench
