/*
 * Runs a program as a child process and captures its stdout and stderr. The constructor forks and
 * starts a thread running pump(), which drains both pipes into out_ and err_, so the child cannot
 * stall on a full pipe while the test does something else. mutex_ guards these two strings, which
 * can be read while the child runs. wait() reaps the child once, joins the thread and sets
 * finished_; from then on the pid is no longer signalled, and later waits return the stored status
 * and output.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quarnctl::testing {

// POSIX leaves this declaration to the program. C linkage makes it name the global variable even
// inside this namespace.
extern "C" char** environ;

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child at exec, while the copies dup2 makes
  // on 1 and 2 stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    // Inherited variables that env overrides are left out, so the child does not see two entries
    // for one name.
    if (eq != std::string::npos && env.contains(s.substr(0, eq))) continue;
    envStrings.push_back(std::move(s));
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These hold pointers into argv and envStrings, so they are filled only after envStrings has
  // stopped growing. Doing it before fork also spares the child any allocation.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive exec, so a test runner that blocks or ignores
    // SIGINT would otherwise pass that on.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(cargv[0], cargv.data(), cenv.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  // While the parent held these write ends, pump() would never see end of file.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  reader_ = std::thread([this] { pump(); });
}

Process::~Process() {
  if (!finished_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void Process::pump() {
  struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. A hangup still leads to a read, since data
      // may be left in the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Held only for the append, so readers never wait on poll or read.
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !finished_) kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds limit) {
  ProcessResult result;
  if (!finished_) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      // Checked before the deadline, so a child that has already exited is not reported as timed
      // out, even with a limit of 0.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        result.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finished_ = true;
    // An exit code of 3 stays 3; death by SIGKILL, signal 9, gives 137, as in a shell.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The thread ends at end of file on both pipes, so joining before the copy below gets the last
    // output too.
    if (reader_.joinable()) reader_.join();
  }
  result.status = status_;
  std::lock_guard lock(mutex_);
  result.out = out_;
  result.err = err_;
  return result;
}

std::string Process::errSoFar() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string Process::outSoFar() const {
  std::lock_guard lock(mutex_);
  return out_;
}

namespace {
// Searches all the text so far on each pass, so a match split over two reads is found. It keeps
// polling until the limit even if the child has exited.
template <class Read>
bool waitForText(Read read, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
}  // namespace

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
  return waitForText([this] { return errSoFar(); }, text, limit);
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds limit) {
  return waitForText([this] { return outSoFar(); }, text, limit);
}

ProcessResult runProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                         std::chrono::milliseconds limit) {
  Process p(std::move(argv), std::move(env));
  return p.wait(limit);
}

std::string quarnctlBinary() { return QUARNCTL_BINARY; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarnctl-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quarnctl::testing
