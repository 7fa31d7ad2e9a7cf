/*
 * Splits server and proxy URLs into parts and puts them back together for connecting, for the Host
 * header and for messages. Parsing strips the brackets from an IPv6 host, and the methods that
 * rebuild text add them again when the host contains a colon. Nothing is percent-decoded.
 */
#include "kube/server_url.h"

#include "util/text.h"

namespace quarnctl::kube {

std::optional<ServerURL> parseServerURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ServerURL u;
  u.scheme = util::toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // Cutting the authority off first keeps an '@' or ':' in the path or query from being read as
  // part of it.
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' counts, so "u:p@ss@h" gives user information "u:p@ss" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::string ServerURL::authority() const {
  std::string a = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) a += ":" + port;
  return a;
}

std::string ServerURL::hostPort() const {
  std::string a = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Any scheme other than "http" gets 443.
  return a + ":" + (!port.empty() ? port : scheme == "http" ? "80" : "443");
}

std::string ServerURL::redacted() const {
  std::string user;
  if (!userinfo.empty()) {
    auto colon = userinfo.find(':');
    user = colon == std::string::npos ? userinfo + "@" : userinfo.substr(0, colon) + ":***@";
  }
  return scheme + "://" + user + authority() + path;
}

std::string redactURL(std::string_view url) {
  auto parsed = parseServerURL(url);
  // Without a password the text is returned unchanged rather than rebuilt, which would lower-case
  // its scheme.
  if (!parsed || parsed->userinfo.find(':') == std::string::npos) return std::string(url);
  return parsed->redacted();
}

}  // namespace quarnctl::kube
