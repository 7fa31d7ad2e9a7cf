/*
 * Makes a throwaway certificate authority with a server and a client certificate signed by it, all
 * returned as PEM text, and reads the server name and client identity from a TLS connection. The
 * CA is built first because both other certificates need its name, key identifier and private key.
 * OpenSSL objects are held by owning pointers, so any failing step can return early.
 */
#include "testcluster/certs.h"

#include <memory>
#include <random>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quarnctl::testcluster {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

util::Error sslError(std::string_view what) { return util::Error(fmt::format("tls: {}", what)); }

// The memory belongs to the BIO, so the text is copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

util::Result<std::string> certPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return util::fail(sslError("writing a certificate"));
  return bioText(bio.get());
}

// The null cipher and passphrase arguments leave the PEM unencrypted, so it can be loaded without
// a prompt.
util::Result<std::string> keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return util::fail(sslError("writing a private key"));
  }
  return bioText(bio.get());
}

// X509_add_ext stores its own copy, so the extension is freed here whether or not adding it
// worked. The context gives OpenSSL the two certificates from which key identifiers are derived.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An empty organization, extendedKeyUsage or subjectAltNames leaves that part out of the
// certificate.
struct CertSpec {
  std::string commonName;
  std::string organization;
  bool ca = false;
  std::string extendedKeyUsage;  // "serverAuth" / "clientAuth"
  std::string subjectAltNames;
};

// Signs with (issuer, issuerKey), or self-signs when issuer is null.
util::Result<CertPtr> makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  if (!cert) return util::fail(sslError("allocating a certificate"));
  // The field counts from zero: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  std::random_device rd;
  // Stays below 2^63: a 32-bit value shifted by 31 fills at most 63 bits, and the XOR touches only
  // the low 32.
  uint64_t serial = (static_cast<uint64_t>(rd()) << 31) ^ rd();
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so that a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  // Must precede the extensions, since the "hash" subject key identifier is computed from this
  // public key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // When self-signing, the certificate is its own issuer, so its subject must be complete before
  // it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  bool ok =
      addExtension(cert.get(), signer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      addExtension(
          cert.get(), signer, NID_key_usage,
          spec.ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment") &&
      addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" fails unless the issuer has a subject key identifier, which the CA received
  // from this same function.
  if (ok && issuer) ok = addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ok && !spec.extendedKeyUsage.empty()) {
    ok = addExtension(cert.get(), signer, NID_ext_key_usage, spec.extendedKeyUsage);
  }
  if (ok && !spec.subjectAltNames.empty()) {
    ok = addExtension(cert.get(), signer, NID_subject_alt_name, spec.subjectAltNames);
  }
  if (!ok) return util::fail(sslError("adding certificate extensions"));
  // Signing comes last because the signature covers every field and extension above. It returns
  // the signature size, with 0 for failure.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    return util::fail(sslError("signing a certificate"));
  }
  return cert;
}

util::Result<KeyPtr> makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return util::fail(sslError("generating a key"));
  return key;
}

}  // namespace

// The CA's private key is not copied into the result and is freed on return, so nothing more can
// be signed by this CA afterwards.
util::Result<TlsMaterial> generateTlsMaterial(const std::vector<std::string>& extraDnsNames) {
  auto caKey = makeKey();
  auto serverKey = makeKey();
  auto clientKey = makeKey();
  if (!caKey || !serverKey || !clientKey) return util::fail(sslError("generating keys"));

  CertSpec caSpec;
  caSpec.commonName = "quarn-testcluster-ca";
  caSpec.ca = true;
  auto ca = makeCert(caSpec, caKey->get(), nullptr, nullptr);
  if (!ca) return util::fail(ca.error());

  // Clients connecting by loopback address or localhost pass host name checks; an extra name
  // "a.test" appends ",DNS:a.test".
  std::string sans = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : extraDnsNames) sans += ",DNS:" + n;
  CertSpec serverSpec;
  serverSpec.commonName = "quarn-testcluster";
  serverSpec.extendedKeyUsage = "serverAuth";
  serverSpec.subjectAltNames = sans;
  auto server = makeCert(serverSpec, serverKey->get(), ca->get(), caKey->get());
  if (!server) return util::fail(server.error());
  CertSpec clientSpec;
  clientSpec.commonName = "test-admin";
  // Kubernetes reads a client certificate's organization as a group, and system:masters is its
  // administrator group.
  clientSpec.organization = "system:masters";
  clientSpec.extendedKeyUsage = "clientAuth";
  auto client = makeCert(clientSpec, clientKey->get(), ca->get(), caKey->get());
  if (!client) return util::fail(client.error());

  TlsMaterial m;
  auto fill = [](std::string& out, util::Result<std::string> pem) -> util::Status {
    if (!pem) return util::fail(pem.error());
    out = std::move(*pem);
    return {};
  };
  // All five conversions run while the list is built, before the loop looks at any status; the
  // first failure in list order is then returned.
  for (auto st : {fill(m.caCertPem, certPem(ca->get())), fill(m.serverCertPem, certPem(server->get())),
                  fill(m.serverKeyPem, keyPem(serverKey->get())), fill(m.clientCertPem, certPem(client->get())),
                  fill(m.clientKeyPem, keyPem(clientKey->get()))}) {
    if (!st) return util::fail(st.error());
  }
  return m;
}

// The name the client asked for through SNI, or empty if it sent none.
std::string serverName(const ssl_st* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

std::string verifiedClientSubject(const ssl_st* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  // Both tests are needed: OpenSSL also reports X509_V_OK when the peer presented no certificate.
  // The peer pointer is borrowed from the connection and must not be freed.
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // RFC 2253 order is the reverse of how the entries were added, so the client certificate made
  // above reads "CN=test-admin,O=system:masters".
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
  return bioText(bio.get());
}

}  // namespace quarnctl::testcluster
