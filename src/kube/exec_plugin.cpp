/*
 * Obtains a credential by running an external program and decoding what it prints. runExecPlugin
 * settles whether the plugin may use the terminal, finds the executable, builds its environment
 * and spawns it with standard output on a pipe. It then reads until the pipe closes and waits for
 * the exit, both under one deadline and context. Only output from a plugin that exited with code 0
 * reaches decodeExecCredential.
 */
#include "kube/exec_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/config.h"
#include "util/base64.h"
#include "util/duration.h"
#include "util/json_fields.h"
#include "util/rfc3339.h"
#include "util/text.h"

extern char** environ;

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;
using util::Result;

namespace {

// The regular-file test matters because a directory with search permission also passes the X_OK
// check.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string notInstalled(const ExecConfig& exec) {
  std::string msg = fmt::format(
      "exec: executable {} not found\n\nIt looks like you are trying to use a client-go credential plugin that is "
      "not installed.\n\nTo learn more about this feature, consult the documentation available at:\n      "
      "https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins",
      exec.command);
  if (!exec.installHint.empty()) msg += "\n\n" + exec.installHint;
  return msg;
}

// The plugin executable: a command with a slash is a path (a relative one
// resolved against the kubeconfig's folder), a bare name is looked up in PATH.
Result<std::string> findExecutable(const ExecConfig& exec) {
  const std::string& cmd = exec.command;
  if (cmd.find('/') != std::string::npos) {
    std::string_view relative(cmd);
    while (relative.starts_with("./")) relative.remove_prefix(2);
    // With configDir "/home/u/.kube", "./bin/login" becomes "/home/u/.kube/bin/login". Without a
    // configDir the command stays as written, relative to the working directory.
    std::string path =
        cmd.front() == '/' || exec.configDir.empty() ? cmd : exec.configDir + "/" + std::string(relative);
    // Existence is tested before executability so that a missing file and one that may not be run
    // get different messages.
    if (::access(path.c_str(), F_OK) != 0) {
      return fail(fmt::format("exec: fork/exec {}: no such file or directory", path));
    }
    if (!isExecutableFile(path)) return fail(fmt::format("exec: fork/exec {}: permission denied", path));
    return path;
  }
  const char* searchPath = std::getenv("PATH");
  for (std::string_view dir : util::split(searchPath ? searchPath : "/usr/local/bin:/usr/bin:/bin", ':')) {
    // An empty PATH entry means the current directory, by Unix convention.
    std::string path = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + cmd;
    if (isExecutableFile(path)) return path;
  }
  return fail(notInstalled(exec));
}

// Builds the JSON passed in KUBERNETES_EXEC_INFO. Cluster details go in only when the plugin's
// config asks for them, and unset optional fields are left out rather than sent empty.
std::string execInfo(const ExecConfig& exec, const Config& config, bool interactive) {
  json spec = {{"interactive", interactive}};
  if (exec.provideClusterInfo) {
    json cluster = {{"server", config.host}};
    if (!config.tlsServerName.empty()) cluster["tls-server-name"] = config.tlsServerName;
    if (config.insecure) cluster["insecure-skip-tls-verify"] = true;
    if (!config.caData.empty()) cluster["certificate-authority-data"] = util::base64Encode(config.caData);
    if (!config.proxyURL.empty()) cluster["proxy-url"] = config.proxyURL;
    spec["cluster"] = cluster;
  }
  return json{{"apiVersion", exec.apiVersion}, {"kind", "ExecCredential"}, {"spec", spec}}.dump();
}

// The plugin's environment: ours, its own variables, and the exec info.
std::vector<std::string> pluginEnvironment(const ExecConfig& exec, const std::string& info) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Replaces a variable instead of adding a second copy, since which duplicate a program sees is
  // not certain. The prefix includes "=", so setting PATH leaves PATH_X alone. The exec info is
  // set last and so wins over an entry of that name in exec.env.
  auto set = [&env](const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
    env.push_back(prefix + value);
  };
  for (const auto& [name, value] : exec.env) set(name, value);
  set("KUBERNETES_EXEC_INFO", info);
  return env;
}

// Builds the null-terminated array that posix_spawn expects. The pointers refer into `strings`,
// which must outlive the result and stay unmodified while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads the plugin's output until it closes it. Nothing: the time ran out
// or the context ended first.
std::optional<std::string> readUntilClosed(int fd, util::Clock::time_point deadline, const util::ContextPtr& ctx) {
  std::string output;
  char buf[4096];
  for (;;) {
    // Checked on each round, so a plugin that keeps writing cannot outrun the deadline.
    if ((ctx && ctx->done()) || util::Clock::now() >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The wait is cut into 50 ms slices because poll cannot see the context end; a cancellation is
    // noticed within about that time.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return output;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and a real read error both end the loop with what was collected; the exit code
      // and the decoder then judge it. An interrupted read is tried again.
      return output;
    }
  }
}

}  // namespace

Result<ExecCredential> decodeExecCredential(const std::string& output, const ExecConfig& exec) {
  auto cred = json::parse(output, nullptr, false);
  if (!cred.is_object()) return fail("decoding stdout: the exec plugin did not write an ExecCredential object");
  auto apiVersion = util::toResult(util::checkedStringAt(cred, {"apiVersion"}));
  if (!apiVersion) return fail(util::errorf("decoding stdout: {}", apiVersion.error()));
  // A missing apiVersion is compared as empty text, so it is refused unless the configured version
  // is empty too.
  if (apiVersion->value_or("") != exec.apiVersion) {
    return fail(fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                            exec.apiVersion, apiVersion->value_or("")));
  }
  ExecCredential result;
  // Each field is optional here and becomes empty when absent; only a failed read ends the
  // decoding. Which combinations are acceptable is decided further down.
  for (auto [field, into] : {std::pair{"token", &result.token}, std::pair{"clientCertificateData", &result.certData},
                             std::pair{"clientKeyData", &result.keyData}}) {
    auto value = util::toResult(util::checkedStringAt(cred, {"status", field}));
    if (!value) return fail(util::errorf("decoding stdout: {}", value.error()));
    *into = value->value_or("");
  }
  auto timestamp = util::toResult(util::checkedStringAt(cred, {"status", "expirationTimestamp"}));
  if (!timestamp) return fail(util::errorf("decoding stdout: {}", timestamp.error()));
  // Certificate and key must come together, and at least a token or such a pair is needed. A token
  // alone passes; a token with a certificate but no key fails.
  if (result.certData.empty() != result.keyData.empty() || (result.token.empty() && result.certData.empty())) {
    return fail("exec plugin didn't return a token or cert/key pair");
  }
  // An absent or empty timestamp leaves `expiry` unset, while one that cannot be parsed rejects
  // the whole credential.
  if (timestamp->has_value() && !(*timestamp)->empty()) {
    auto at = util::parseRFC3339(**timestamp);
    if (!at) return fail(fmt::format("exec plugin returned an invalid expirationTimestamp \"{}\"", **timestamp));
    result.expiry = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
  }
  return result;
}

Result<ExecCredential> runExecPlugin(const ExecConfig& exec, const Config& config, std::chrono::milliseconds timeout,
                                     const util::ContextPtr& ctx) {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  // Any mode but "Never" gets the terminal if there is one. Without one, "Always" is refused
  // before anything is started, and other modes run non-interactively.
  bool interactive = exec.interactiveMode != "Never" && terminal;
  if (exec.interactiveMode == "Always" && !terminal) {
    return fail("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  auto path = findExecutable(exec);
  if (!path) return fail(path.error());

  // These two vectors own the text that envp and argv point into, so they are complete before
  // pointers() is called and live past the spawn.
  std::vector<std::string> envStrings = pluginEnvironment(exec, execInfo(exec, config, interactive));
  std::vector<std::string> argStrings{*path};
  argStrings.insert(argStrings.end(), exec.args.begin(), exec.args.end());
  auto envp = pointers(envStrings);
  auto argv = pointers(argStrings);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the plugin; the copy that dup2 makes as its standard
  // output stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(fmt::format("exec: pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // A plugin that may not interact reads end of file at once instead of taking our input.
  if (!interactive) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end is closed next, whether or not the spawn worked: while it stayed open,
  // reading would not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    return fail(fmt::format("exec: fork/exec {}: {}", *path, util::toLower(std::strerror(rc))));
  }
  // A zero or negative timeout means no time limit; then only the context can stop the plugin.
  auto deadline = timeout.count() > 0 ? util::Clock::now() + timeout : util::Clock::time_point::max();
  auto output = readUntilClosed(out[0], deadline, ctx);
  ::close(out[0]);
  int status = 0;
  // A plugin that closed its output but does not exit is waited for until
  // the same deadline.
  while (output && ::waitpid(pid, &status, WNOHANG) == 0) {
    if ((ctx && ctx->done()) || util::Clock::now() >= deadline) {
      // An empty `output` marks a run that must be killed, the same state readUntilClosed leaves
      // when it gives up.
      output.reset();
    } else {
      ::usleep(5000);
    }
  }
  if (!output) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie remains; a signal may interrupt the wait, which is
    // then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The context is asked first so that a cancellation is reported as such and not as a timeout.
    if (ctx && ctx->done()) return fail(util::errorf("exec: executable {} was stopped: {}", exec.command, *ctx->err()));
    return fail(
        fmt::format("exec: executable {} did not finish within {}", exec.command, util::formatDuration(timeout)),
        util::ErrorKind::DeadlineExceeded);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A plugin ended by a signal has no exit code and is reported as -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return fail(fmt::format("exec: executable {} failed with exit code {}", exec.command, code));
  }
  return decodeExecCredential(*output, exec);
}

}  // namespace quarnctl::kube
