/*
 * Picks what a request authenticates with from the connection settings and keeps the parts that
 * change over time. Sources are tried in a fixed order, and the first that yields a token or a
 * user and password ends the search. Token-file text and plugin output are cached in the object
 * under one mutex; the rest is worked out from the Config on each call. After a rejected request,
 * invalidate() refreshes or drops the cached part, and the following current() call picks up the
 * result.
 */
#include "kube/credentials.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/config.h"
#include "kube/exec_plugin.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/json_fields.h"
#include "util/text.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;
using util::Result;

namespace {

constexpr auto kTokenFileRefresh = std::chrono::minutes(1);

// Surrounding whitespace is trimmed, so a final newline in the file does not become part of the
// token.
std::optional<std::string> readToken(const std::string& path) {
  auto text = util::readFile(path);
  if (!text) return std::nullopt;
  return std::string(util::trim(*text));
}

// The payload of a JWT ("header.payload.signature", base64url without padding).
std::optional<json> jwtPayload(std::string_view token) {
  auto parts = util::split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  std::string b64(parts[1]);
  // Maps the URL-safe alphabet to the standard one, then pads to a multiple of four: a 6-character
  // payload gets "==" and becomes 8 long.
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4 != 0) b64 += '=';
  auto decoded = util::base64Decode(b64);
  if (!decoded) return std::nullopt;
  auto payload = json::parse(*decoded, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

// The id-token of an oidc auth-provider while it is valid. Refreshing it
// would take an OIDC client of our own: an exec plugin does that instead.
Result<std::string> oidcToken(const std::map<std::string, std::string>& settings) {
  auto setting = [&settings](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  std::string token = setting("id-token");
  if (token.empty()) return fail("No valid id-token, and cannot refresh without refresh-token");
  auto payload = jwtPayload(token);
  if (!payload) return fail("ID Token is not a valid JWT");
  const json* exp = util::fieldAt(*payload, {"exp"});
  // A missing or non-numeric "exp" counts as expired. The comparison is strict, so a token
  // expiring in this very second is already refused.
  bool valid = exp != nullptr && exp->is_number() && exp->get<double>() > static_cast<double>(std::time(nullptr));
  if (valid) return token;
  if (setting("refresh-token").empty()) return fail("No valid id-token, and cannot refresh without refresh-token");
  return fail(
      "the oidc id-token has expired and quarnctl does not refresh it: use an exec credential plugin (such as "
      "kubelogin) in the kubeconfig instead of the oidc auth-provider");
}

}  // namespace

Result<AuthInfo> Credentials::current(const Config& config, const util::ContextPtr& ctx) {
  // Without TLS the result is empty, client certificate included, and no file is read and no
  // plugin run.
  if (!config.secure()) return AuthInfo{};
  std::lock_guard lock(mutex_);
  AuthInfo info;
  info.certData = config.certData;
  info.keyData = config.keyData;
  if (!config.bearerTokenFile.empty()) {
    auto now = std::chrono::steady_clock::now();
    // Until a first read succeeds, every call tries the file again. After that, a failed read also
    // restarts the minute, because fileReadAt_ is set either way.
    if (!fileValid_ || now - fileReadAt_ >= kTokenFileRefresh) {
      // A rotated file that cannot be read right now keeps the last token.
      if (auto t = readToken(config.bearerTokenFile)) {
        fileToken_ = *t;
        fileValid_ = true;
      }
      fileReadAt_ = now;
    }
    // An unreadable file is an error only if the Config has no token of its own; otherwise the
    // fallback below uses that one.
    if (fileValid_) {
      info.bearerToken = fileToken_;
    } else if (config.bearerToken.empty()) {
      return fail(fmt::format("open {}: no such file or directory", config.bearerTokenFile));
    }
  }
  if (info.bearerToken.empty()) info.bearerToken = config.bearerToken;
  if (!info.bearerToken.empty()) return info;
  if (!config.username.empty() || !config.password.empty()) {
    info.basicAuth = config.username + ":" + config.password;
    return info;
  }
  if (config.authProvider) {
    auto token = oidcToken(config.authProvider->config);
    if (!token) return fail(token.error());
    info.bearerToken = std::move(*token);
    return info;
  }
  if (config.exec) {
    bool expired = execExpires_ && static_cast<long long>(std::time(nullptr)) >= execExpiry_;
    // Output without an expiry stays cached until invalidate(). With expiry 1000, second 999 still
    // uses the cache and second 1000 runs the plugin. The mutex is held during the run, so
    // concurrent callers wait and then share its result.
    if (!execValid_ || expired) {
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
      auto out = runExecPlugin(*config.exec, config, timeout, ctx);
      if (!out) return fail(util::errorf("getting credentials: {}", out.error()));
      execInfo_ = AuthInfo{out->token, "", out->certData, out->keyData};
      execExpires_ = out->expiry.has_value();
      if (out->expiry) execExpiry_ = *out->expiry;
      execValid_ = true;
    }
    info.bearerToken = execInfo_.bearerToken;
    // Certificate and key are replaced together, since a key only fits its own certificate.
    if (!execInfo_.certData.empty()) {
      info.certData = execInfo_.certData;
      info.keyData = execInfo_.keyData;
    }
  }
  return info;
}

bool Credentials::invalidate(const Config& config) {
  std::lock_guard lock(mutex_);
  if (!config.bearerTokenFile.empty()) {
    auto t = readToken(config.bearerTokenFile);
    fileReadAt_ = std::chrono::steady_clock::now();
    // An unreadable file or an unchanged token returns false, as a retry would send the same token
    // again.
    if (t && *t != fileToken_) {
      fileToken_ = *t;
      fileValid_ = true;
      return true;
    }
    return false;
  }
  if (config.exec) {
    // Only the flag is cleared here; the plugin itself runs in the next current() call.
    execValid_ = false;
    return true;
  }
  return false;
}

}  // namespace quarnctl::kube
