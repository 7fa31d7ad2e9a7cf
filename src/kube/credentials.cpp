#include "kube/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/config.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/rfc3339.h"

extern char** environ;

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;
using util::Result;

namespace {

constexpr auto kTokenFileRefresh = std::chrono::minutes(1);

std::optional<std::string> readWholeFile(const std::string& path) {
  auto text = util::readFile(path);
  if (!text) return std::nullopt;
  std::string s = std::move(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Finds the plugin executable: a bare name through PATH, a relative path
// against the kubeconfig's folder.
std::optional<std::string> findExecutable(const ExecConfig& exec) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  const std::string& cmd = exec.command;
  if (cmd.find('/') != std::string::npos) {
    std::string p = cmd.front() == '/' || exec.configDir.empty() ? cmd : exec.configDir + "/" + cmd;
    if (executable(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest(path ? path : "/usr/local/bin:/usr/bin:/bin");
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + cmd;
    if (executable(p)) return p;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string notFoundMessage(const ExecConfig& exec) {
  std::string msg = fmt::format(
      "exec: executable {} not found\n\nIt looks like you are trying to use a client-go credential plugin that is "
      "not installed.\n\nTo learn more about this feature, consult the documentation available at:\n      "
      "https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins",
      exec.command);
  if (!exec.installHint.empty()) msg += "\n\n" + exec.installHint;
  return msg;
}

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

struct ExecOutput {
  AuthInfo info;
  std::optional<long long> expiry;  // seconds since the epoch
};

// Runs the plugin: its stdout is the credential (never logged or shown), its
// stderr goes to ours as kubectl does, stdin is ours only when interactive.
Result<ExecOutput> runExec(const ExecConfig& exec, const Config& config) {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  bool interactive = exec.interactiveMode != "Never" && terminal;
  if (exec.interactiveMode == "Always" && !terminal) {
    return fail("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  auto path = findExecutable(exec);
  if (!path) return fail(notFoundMessage(exec));

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  auto setEnv = [&](const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(prefix); });
    envStrings.push_back(prefix + value);
  };
  for (const auto& [name, value] : exec.env) setEnv(name, value);
  setEnv("KUBERNETES_EXEC_INFO", execInfo(exec, config, interactive));
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{*path};
  argStrings.insert(argStrings.end(), exec.args.begin(), exec.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(fmt::format("exec: pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!interactive) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return fail(fmt::format("exec: executable {} could not be started: {}", exec.command, std::strerror(rc)));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return fail(fmt::format("exec: executable {} failed with exit code {}", exec.command, code));
  }

  auto cred = json::parse(output, nullptr, false);
  if (!cred.is_object()) return fail("decoding stdout: the exec plugin did not write an ExecCredential object");
  std::string apiVersion = cred.value("apiVersion", "");
  if (apiVersion != exec.apiVersion) {
    return fail(fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                            exec.apiVersion, apiVersion));
  }
  const json& st = cred.contains("status") && cred["status"].is_object() ? cred["status"] : json::object();
  ExecOutput result;
  result.info.bearerToken = st.value("token", "");
  result.info.certData = st.value("clientCertificateData", "");
  result.info.keyData = st.value("clientKeyData", "");
  if (result.info.certData.empty() != result.info.keyData.empty()) {
    return fail("exec plugin didn't return a token or cert/key pair");
  }
  if (result.info.bearerToken.empty() && result.info.certData.empty()) {
    return fail("exec plugin didn't return a token or cert/key pair");
  }
  if (auto ts = st.value("expirationTimestamp", ""); !ts.empty()) {
    auto expiry = util::parseRFC3339(ts);
    if (!expiry) return fail(fmt::format("exec plugin returned an invalid expirationTimestamp \"{}\"", ts));
    result.expiry = std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count();
  }
  return result;
}

}  // namespace

Result<AuthInfo> Credentials::current(const Config& config) {
  std::lock_guard lock(mutex_);
  AuthInfo info;
  info.certData = config.certData;
  info.keyData = config.keyData;
  if (config.exec) {
    bool expired = execExpires_ && static_cast<long long>(std::time(nullptr)) >= execExpiry_;
    if (!execValid_ || expired) {
      auto out = runExec(*config.exec, config);
      if (!out) return fail(util::errorf("getting credentials: {}", out.error()));
      execInfo_ = std::move(out->info);
      execExpires_ = out->expiry.has_value();
      if (out->expiry) execExpiry_ = *out->expiry;
      execValid_ = true;
    }
    if (!execInfo_.bearerToken.empty()) info.bearerToken = execInfo_.bearerToken;
    if (!execInfo_.certData.empty()) {
      info.certData = execInfo_.certData;
      info.keyData = execInfo_.keyData;
    }
    if (!info.bearerToken.empty() || !execInfo_.certData.empty()) return info;
  }
  if (!config.bearerToken.empty()) {
    info.bearerToken = config.bearerToken;
  } else if (!config.bearerTokenFile.empty()) {
    auto now = std::chrono::steady_clock::now();
    if (!fileValid_ || now - fileReadAt_ >= kTokenFileRefresh) {
      // A rotated file that cannot be read right now keeps the last token.
      if (auto t = readWholeFile(config.bearerTokenFile)) {
        fileToken_ = *t;
        fileValid_ = true;
      } else if (!fileValid_) {
        return fail(fmt::format("unable to read token-file {}", config.bearerTokenFile));
      }
      fileReadAt_ = now;
    }
    info.bearerToken = fileToken_;
  }
  return info;
}

bool Credentials::invalidate(const Config& config) {
  std::lock_guard lock(mutex_);
  if (config.exec) {
    execValid_ = false;
    return true;
  }
  if (config.bearerToken.empty() && !config.bearerTokenFile.empty()) {
    auto t = readWholeFile(config.bearerTokenFile);
    fileReadAt_ = std::chrono::steady_clock::now();
    if (t && *t != fileToken_) {
      fileToken_ = *t;
      fileValid_ = true;
      return true;
    }
  }
  return false;
}

}  // namespace quarnctl::kube
