// The parts of an API server or proxy URL that the client kit needs: scheme,
// user information, host and port, and the path prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnctl::kube {

struct ServerURL {
  std::string scheme;    // "https", lower case
  std::string userinfo;  // "user:password" as written; "" when absent
  std::string host;      // without the brackets of an IPv6 address
  std::string port;      // "" when the URL names none
  std::string path;      // "/prefix" or ""

  // host[:port] as written in the URL, brackets kept, user information left out.
  std::string authority() const;
  // host:port with the scheme's default port filled in (443 or 80).
  std::string hostPort() const;
  // The URL without its user information's password ("user:***@"), for
  // messages: the password never reaches an error text.
  std::string redacted() const;
};

// Splits "scheme://[userinfo@]host[:port][/path]". Nothing for a text without
// "scheme://" or without a host.
std::optional<ServerURL> parseServerURL(std::string_view url);

// The URL with any password replaced by "***"; other texts as they are.
std::string redactURL(std::string_view url);

}  // namespace quarnctl::kube
