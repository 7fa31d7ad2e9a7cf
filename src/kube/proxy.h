// Which proxy a request goes through when the kubeconfig names none: the
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY variables read the way Go programs
// (kubectl among them) read them. Loopback servers are never proxied.
#pragma once

#include <string>
#include <string_view>

namespace quarnctl::kube {

struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy; ignored under CGI (REQUEST_METHOD set)
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment fromProcess();
};

// The proxy URL for a request to `url`; "" for a direct connection.
std::string proxyForURL(std::string_view url, const ProxyEnvironment& env);

// A proxy address without a scheme is an http:// one.
std::string withProxyScheme(std::string_view proxy);

}  // namespace quarnctl::kube
