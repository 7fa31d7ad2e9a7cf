// The TLS material of one emulated cluster, made in memory at start: a CA, a
// server certificate for the loopback names, and a client certificate that
// the server accepts as a user in group system:masters.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

struct ssl_st;  // OpenSSL's SSL

namespace quarnctl::testcluster {

struct TlsMaterial {
  std::string caCertPem;
  std::string serverCertPem;
  std::string serverKeyPem;
  std::string clientCertPem;
  std::string clientKeyPem;
};

// The server certificate names 127.0.0.1, ::1, localhost and `extraDnsNames`.
util::Result<TlsMaterial> generateTlsMaterial(const std::vector<std::string>& extraDnsNames);

// What one TLS connection says about the client: the server name it asked
// for (SNI, "" when none) and the subject of its certificate when the CA
// verified it ("" otherwise).
std::string serverName(const ssl_st* ssl);
std::string verifiedClientSubject(const ssl_st* ssl);

}  // namespace quarnctl::testcluster
