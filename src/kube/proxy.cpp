/*
 * Decides whether a request to a server URL goes out directly or through a proxy from the
 * environment. fromProcess() takes a snapshot of the variables and proxyForURL() works on that: it
 * picks a proxy by scheme, sends loopback hosts direct, then tries the NO_PROXY entries until one
 * exempts the host. Host names are not resolved here, so address and CIDR entries match only URLs
 * that spell out an IP.
 */
#include "kube/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kube/server_url.h"
#include "util/text.h"

namespace quarnctl::kube {

namespace {

// A variable set to an empty string counts as unset, so the lower-case name is still tried.
std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6).
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseIP(std::string_view text) {
  std::string s(text);
  Address a{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool isIPv4(const Address& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

bool isLoopback(const Address& a) {
  if (isIPv4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

// Whether the first `bits` bits of the two addresses agree.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A partial last byte compares its high bits only: with 4 bits left the mask is 0xf0.
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; no port: the whole text is the host.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = entry.substr(close + 1);
      return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
    }
  }
  auto colon = entry.find(':');
  // Just a single colon separates a port; a bare "fe80::1" has more and stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return {entry.substr(0, colon), entry.substr(colon + 1)};
  }
  return {entry, {}};
}

// Whether one NO_PROXY entry exempts host:port: "*", an address or CIDR
// block, or a domain ("example.com" and ".example.com" cover its subdomains,
// "example.com" the name itself too), each optionally with a port.
bool exempts(std::string_view entry, const std::string& host, const std::string& port,
             const std::optional<Address>& ip) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    auto bits = util::parseInteger<int>(entry.substr(slash + 1));
    if (!net || !bits || !ip) return false;
    int offset = isIPv4(*net) ? 96 : 0;
    return samePrefix(*net, *ip, *bits + offset);
  }
  auto [entryHost, entryPort] = splitHostPort(entry);
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto entryIP = parseIP(entryHost)) return ip && *entryIP == *ip;
  // Domain rules below are for names; a literal IP must not match by suffix.
  if (entryHost.empty() || ip) return false;
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.starts_with('.')) return host.ends_with(entryHost);
  // The added dot keeps "example.com" from covering "myexample.com".
  return host == entryHost || host.ends_with("." + std::string(entryHost));
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  ProxyEnvironment env;
  env.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  // CGI servers pass a request's "Proxy" header as HTTP_PROXY, so under CGI the client could set
  // it; both spellings are skipped.
  const char* cgi = std::getenv("REQUEST_METHOD");
  if (cgi == nullptr || *cgi == '\0') env.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  env.noProxy = firstSet("NO_PROXY", "no_proxy");
  return env;
}

std::string withProxyScheme(std::string_view proxy) {
  if (proxy.empty() || proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return "http://" + std::string(proxy);
}

std::string proxyForURL(std::string_view url, const ProxyEnvironment& env) {
  auto target = parseServerURL(url);
  if (!target) return {};
  // The "" branch makes the whole expression a temporary string, a copy whose lifetime this
  // reference extends.
  const std::string& proxy = target->scheme == "https" ? env.httpsProxy : target->scheme == "http" ? env.httpProxy : "";
  if (proxy.empty()) return {};
  std::string host = util::toLower(target->host);
  auto ip = parseIP(host);
  if (host == "localhost" || (ip && isLoopback(*ip))) return {};
  std::string hostPort = target->hostPort();
  std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  for (std::string_view entry : util::split(env.noProxy, ',')) {
    // exempts() compares case-sensitively, so entry and host are both lowered first.
    std::string lowered = util::toLower(util::trim(entry));
    if (!lowered.empty() && exempts(lowered, host, port, ip)) return {};
  }
  return withProxyScheme(proxy);
}

}  // namespace quarnctl::kube
