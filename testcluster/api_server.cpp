#include "testcluster/api_server.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "testcluster/authorizer.h"
#include "testcluster/growing_thread_pool.h"
#include "testcluster/response_encoding.h"
#include "testcluster/status.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/json_fields.h"
#include "util/logger.h"
#include "util/text.h"
#include "util/yaml_json.h"

namespace quarnctl::testcluster {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kJson = "application/json";
// Watch streams carry a parameter so that the HTTP library never gzips them:
// a compressor buffers, and a watcher must see each event when it happens.
constexpr const char* kWatchJson = "application/json;stream=watch";

// "application/JSON; charset=utf-8" -> "application/json"
std::string mediaType(std::string_view contentType) {
  // Without a semicolon find() gives npos, and substr() then keeps the whole text.
  return util::toLower(util::trim(contentType.substr(0, contentType.find(';'))));
}

// The non-empty segments of a URL path.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view segment : util::split(path, '/')) {
    // Dropping empty parts makes "/api//v1/" the same as "/api/v1".
    if (!segment.empty()) out.emplace_back(segment);
  }
  return out;
}

bool truthy(std::string_view v) { return v == "true" || v == "1"; }

// The result views into req.target, so it must not outlive the request. It is the raw query, with
// percent escapes still in place.
std::string_view queryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
}

void sendJson(httplib::Response& res, int status, std::string body, const char* type = kJson) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", type);
}

void sendError(httplib::Response& res, const util::Error& err) { sendJson(res, statusCode(err), statusJson(err)); }

util::Error notFoundPath() { return apiError(404, "the server could not find the requested resource"); }

// A parsed resource URL: /api/v1/namespaces/ns/pods/name/status
struct ResourcePath {
  ResourceType type;
  // Empty for cluster-scoped types and for requests that span all namespaces.
  std::string ns;
  std::string name;
  std::string subresource;
};

struct FieldSelector {
  std::string name;
  std::string ns;
};

// Terms are joined by commas: "metadata.name=a,metadata.namespace=b" fills both fields. A repeated
// key keeps its last value, and empty terms are passed over, so an empty selector gives two empty
// fields.
util::Result<FieldSelector> parseFieldSelector(std::string_view text) {
  FieldSelector out;
  for (std::string_view term : util::split(text, ',')) {
    if (term.empty()) continue;
    size_t eq = term.find('=');
    // "metadata.name!=a" contains an '=' too and would be cut into the key "metadata.name!", so
    // inequality has to be looked for separately.
    if (eq == std::string_view::npos || term.find("!=") != std::string_view::npos) {
      return util::fail(badRequest(fmt::format("invalid field selector: \"{}\"", term)));
    }
    std::string_view key = term.substr(0, eq);
    std::string_view value = term.substr(eq + 1);
    // Accepts "==" as well: the cut at the first '=' leaves "=a" of "metadata.name==a", and the
    // second sign is removed here.
    if (!value.empty() && value.front() == '=') value.remove_prefix(1);
    if (key == "metadata.name") {
      out.name = value;
    } else if (key == "metadata.namespace") {
      out.ns = value;
    } else {
      return util::fail(badRequest(fmt::format("field label not supported: {}", key)));
    }
  }
  return out;
}

// One open watch stream, shared by the HTTP library's content provider calls.
struct WatchStream {
  WatcherPtr watcher;
  std::string apiVersion;
  std::string kind;
  SteadyClock::time_point deadline;
  bool bookmarks = false;
  SteadyClock::time_point nextBookmark;
  // Borrowed from the request and polled by peerClosed(); null for plain HTTP.
  const SSL* ssl = nullptr;
  // Faults: a hung stream sends nothing and never ends; a cut one drops the
  // connection after this many events; raw lines go out first.
  bool stalled = false;
  std::optional<size_t> cutAfter;
  // Events taken for writing so far. An unset cutAfter compares unequal to any count, so such a
  // stream is not cut.
  size_t sent = 0;
  std::vector<std::string> injected;
};

// Appends one line of newline-delimited JSON. An error event carries a ready Status body, a
// bookmark is built here from the stream's kind and the event's resource version, and for the
// other types the object appends itself under the stream's API version. Clients split the stream
// at the newline, so it must close each event.
void appendEvent(std::string& out, const WatchEvent& e, const WatchStream& s) {
  out.append("{\"type\":\"").append(eventTypeName(e.type)).append("\",\"object\":");
  switch (e.type) {
    case EventType::Error: out.append(e.errorStatus); break;
    case EventType::Bookmark:
      // Doubled braces in the format string stand for single ones. The last placeholder is either
      // empty or the annotation that tells a watch-list client that its initial events are
      // complete.
      out.append(fmt::format(R"({{"kind":"{}","apiVersion":"{}","metadata":{{"resourceVersion":"{}",)"
                             R"("creationTimestamp":null{}}}}})",
                             s.kind, s.apiVersion, e.resourceVersion,
                             e.initialEventsEnd ? R"(,"annotations":{"k8s.io/initial-events-end":"true"})" : ""));
      break;
    default: e.object->appendTo(out, s.apiVersion);
  }
  out.append("}\n");
}

// Whether the client of a TLS connection has hung up. Plain HTTP offers no
// socket to the handler; those streams end at their deadline or on the next
// failed write.
bool peerClosed(const SSL* ssl) {
  if (!ssl) return false;
  int fd = SSL_get_fd(ssl);
  if (fd < 0) return false;
  // The timeout of 0 makes poll() return at once. POLLRDHUP reports that the peer has shut down
  // its writing side, so no bytes need to be read from a socket that the TLS layer is using.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// State shared between the caller of ApiServer and the threads that serve requests. stopping is
// atomic and the watcher list has its own mutex, while port is written before the serving thread
// starts. That thread refers to the server in http, so it must be joined before the server goes
// away.
struct ApiServer::Impl {
  ServerConfig config;
  ServerState state;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex watchersMutex;
  // Weak, so the list does not keep the watcher of a finished stream alive; the stream holds the
  // strong reference. closeWatches() goes through the list to reach streams that are still open.
  std::vector<std::weak_ptr<Watcher>> watchers;

  Impl(ServerConfig c, ServerState s) : config(std::move(c)), state(s) {}

  // ---- set-up -------------------------------------------------------------

  util::Status makeServer() {
    if (!config.tls) {
      http = std::make_unique<httplib::Server>();
    } else {
      if (!config.tlsMaterial) return util::fail("tls: no certificates");
      const TlsMaterial& m = *config.tlsMaterial;
      // The SSLServer constructor runs the callback itself, so the reference to m does not have to
      // last longer. When configureTls() returns false, is_valid() is false too.
      auto server = std::make_unique<httplib::SSLServer>([&m](SSL_CTX& ctx) { return configureTls(ctx, m); });
      if (!server->is_valid()) return util::fail("tls: the server certificates could not be loaded");
      http = std::move(server);
    }
    size_t threads = config.threads;
    // The HTTP library takes ownership of the returned pool. threads is captured by value because
    // the call comes when serving starts, after this method has returned.
    http->new_task_queue = [threads] { return new GrowingThreadPool(threads); };
    // Short keep-alive so that stop() does not wait long for idle connections.
    http->set_keep_alive_timeout(2);
    http->set_keep_alive_max_count(10000);
    // As a real API server does: a response written in pieces (headers, then
    // the body) would otherwise wait on the client's delayed ACK, some 40 ms
    // a request on a kept-alive connection.
    http->set_tcp_nodelay(true);
    // Bodies up to this size reach the handler, which answers 413 with a
    // Status body above maxBodyBytes; larger ones are refused unread.
    http->set_payload_max_length(std::max<size_t>(config.maxBodyBytes * 4, 16 << 20));
    // One handler serves all these routes, since dispatch() does its own routing. It holds this,
    // so the Impl must outlive the serving thread; the destructor sees to that by calling stop().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http->Get(".*", handler);
    http->Post(".*", handler);
    http->Put(".*", handler);
    http->Patch(".*", handler);
    http->Delete(".*", handler);
    http->Options(".*", handler);
    http->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
          // A body means that the request has already been answered with its own Status, which
          // must not be overwritten here.
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          // Answers the HTTP library gives on its own (a body over its
          // limit, a malformed request) get a Status body too.
          int code = res.status;
          std::string message =
              code == 413 ? "the request body is too large" : fmt::format("the request failed with status {}", code);
          sendJson(res, code, statusJson(apiError(code, message)));
          return httplib::Server::HandlerResponse::Handled;
        }));
    // Takes what gets past the catch in handle(): exceptions thrown outside its try block, such as
    // while the request is recorded, and ones not derived from std::exception. An exception_ptr
    // has to be rethrown before its message can be read.
    http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "internal error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      sendError(res, apiError(500, what));
    });
    return {};
  }

  // Loads the key, the certificate and the CA from PEM text in memory. A null result is carried
  // along into ok instead of returning early, so the frees at the end run on success and failure
  // alike; the OpenSSL free functions accept null.
  static bool configureTls(SSL_CTX& ctx, const TlsMaterial& m) {
    auto readCert = [](const std::string& pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      return cert;
    };
    BIO* keyBio = BIO_new_mem_buf(m.serverKeyPem.data(), static_cast<int>(m.serverKeyPem.size()));
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    X509* cert = readCert(m.serverCertPem);
    X509* ca = readCert(m.caCertPem);
    // The context keeps its own references or copies, which is why the objects are freed below
    // even on success. The CA is added twice for two uses: in the store it verifies client
    // certificates, and in the client CA list it tells clients which issuer to pick a certificate
    // from.
    bool ok = key && cert && ca && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
              X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1 && SSL_CTX_add_client_CA(&ctx, ca) == 1;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // Ask for a client certificate but let the handshake through without a
    // valid one: the request is then authenticated by token, or gets a 401.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // With peer verification on, OpenSSL refuses to resume a session (an
    // "internal error" alert) unless the context names itself: clients such
    // as curl resume the first connection's session on the next ones.
    static const unsigned char kSessionContext[] = "quarn-testcluster";
    // sizeof counts the closing zero of the string, which is not part of the name.
    SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
    EVP_PKEY_free(key);
    X509_free(cert);
    X509_free(ca);
    return ok;
  }

  // ---- request entry ------------------------------------------------------

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Recorded before Accept-Encoding is erased below, so the log shows the headers as they came.
    RequestRecord rec = record(req);
    state.unservedVersions.notice(req.path, state.types);
    bool gzip = acceptsGzip(req.get_header_value("Accept-Encoding"));
    // Compression is done here (see response_encoding.h); the library must not add its
    // own. The request object is the library's own mutable one, handed to
    // handlers as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    try {
      // served is filled in by list() and watch() with the path that answered the read, such as
      // "etcd" or "watch-cache", and stays as it was for other requests.
      dispatch(req, res, rec.served);
    } catch (const std::exception& e) {
      sendError(res, apiError(500, fmt::format("internal error: {}", e.what())));
    }
    // A response with a content provider still has an empty body here: its bytes are produced
    // after the handler returns and do not pass through this step.
    if (gzip && res.body.size() >= kGzipThresholdBytes && !res.has_header("Content-Encoding")) {
      // When compression fails, the body goes out as it is.
      if (auto compressed = util::gzipCompress(res.body, kGzipLevel)) {
        res.body = std::move(*compressed);
        res.set_header("Content-Encoding", "gzip");
        res.set_header("Vary", "Accept-Encoding");
      }
    }
    for (const auto& w : state.faults.warnings()) {
      // The library's response headers may repeat a name, so each warning gets a header line of
      // its own.
      res.set_header("Warning", fmt::format("299 - \"{}\"", w));
    }
    // The record is completed when the handler is done. For a watch that is when the stream has
    // been set up, not when it ends.
    rec.status = res.status;
    state.log.add(std::move(rec));
  }

  static RequestRecord record(const httplib::Request& req) {
    RequestRecord rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.contentType = req.get_header_value("Content-Type");
    rec.body = req.body;
    rec.time = std::chrono::system_clock::now();
    // headers[k] keeps one value per name, so a repeated header leaves its last one. Groups and
    // extras may well be repeated, hence the separate lists, which keep each value. Header names
    // have no case, which is why the comparisons ignore it.
    for (const auto& [k, v] : req.headers) {
      if (strcasecmp(k.c_str(), "Authorization") == 0) {
        rec.headers[k] = redactAuthorization(v);
      } else {
        rec.headers[k] = v;
      }
      if (strcasecmp(k.c_str(), "Impersonate-Group") == 0) rec.impersonateGroups.push_back(v);
      if (strncasecmp(k.c_str(), "Impersonate-Extra-", 18) == 0) {
        // 18 is the length of "Impersonate-Extra-", and what follows is the key.
        // "Impersonate-Extra-Scopes: dev" is recorded as "scopes=dev".
        rec.impersonateExtra.push_back(util::toLower(k.substr(18)) + "=" + v);
      }
    }
    // Sorted, so that the record does not depend on the order in which the client sent its
    // headers.
    std::sort(rec.impersonateExtra.begin(), rec.impersonateExtra.end());
    rec.credential = describeCredential(req.get_header_value("Authorization"));
    if (req.ssl) {
      rec.tls = true;
      rec.serverName = serverName(req.ssl);
      rec.clientCertificate = verifiedClientSubject(req.ssl);
    }
    return rec;
  }

  // Who sent a request: the administrator (the cluster token or a client
  // certificate, allowed everything) or one of the authorizer's users.
  struct Caller {
    std::optional<User> user;  // none: the administrator
  };

  // Nothing when the request is not authenticated.
  std::optional<Caller> authenticate(const httplib::Request& req) const {
    // The ways to authenticate are tried in turn: the cluster's bearer token, a user's bearer
    // token, a basic password, then a client certificate. A credential that does not match is no
    // refusal in itself, so a request with an unknown token still passes if its certificate
    // verifies.
    std::string auth = req.get_header_value("Authorization");
    // The size test asks for at least one character after the scheme, so a header with an empty
    // token does not count as a bearer credential.
    bool bearer = auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0;
    if (bearer && auth.substr(7) == config.token) return Caller{};
    if (bearer) {
      if (auto user = state.authorizer.userWithToken(auth.substr(7))) return Caller{std::move(user)};
    }
    // Basic authentication: any user whose password is the token.
    if (auth.size() > 6 && strncasecmp(auth.c_str(), "Basic ", 6) == 0) {
      auto decoded = util::base64Decode(auth.substr(6));
      // The password starts after the first colon, so it may contain colons itself: "ops:a:b" has
      // the password "a:b". The user name in front is not looked at.
      if (decoded && decoded->find(':') != std::string::npos &&
          decoded->substr(decoded->find(':') + 1) == config.token) {
        return Caller{};
      }
    }
    // Both tests are needed. The handshake goes through without a certificate, and OpenSSL then
    // reports X509_V_OK as the verify result; it also goes through with a certificate that failed
    // verification, which shows in the result alone.
    if (req.ssl && SSL_get0_peer_certificate(req.ssl) != nullptr && SSL_get_verify_result(req.ssl) == X509_V_OK) {
      return Caller{};
    }
    return std::nullopt;
  }

  // The order of the steps is part of the behaviour. Latency comes first and holds for health
  // probes too. Probes are answered next, so they need no credentials and are untouched by
  // injected failures. Failures and resets come before authentication, so they also strike callers
  // without credentials.
  void dispatch(const httplib::Request& req, httplib::Response& res, std::string& served) {
    if (auto latency = state.faults.latency(req.path); latency.count() > 0) {
      std::this_thread::sleep_for(latency);
    }
    const std::string& path = req.path;
    if (path == "/healthz" || path == "/livez" || path == "/readyz") {
      res.set_content("ok", "text/plain");
      return;
    }
    if (auto failure = state.faults.takeFailure(req.method, path, queryOf(req))) {
      std::string message =
          failure->message.empty() ? fmt::format("injected failure with status {}", failure->status) : failure->message;
      sendError(res, apiError(failure->status, message));
      if (failure->retryAfterSeconds > 0) res.set_header("Retry-After", std::to_string(failure->retryAfterSeconds));
      return;
    }
    if (state.faults.takeReset()) {
      // A provider that gives up mid-body makes the server drop the connection.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // The 8 bytes open a JSON object that is never closed, so the client sees a body that
        // begins and then breaks off.
        sink.write("{\"kind\":", 8);
        return false;
      });
      return;
    }
    // Comes before the size check and the routing, so a caller without credentials gets 401 even
    // for an unknown path or an oversized body.
    auto caller = authenticate(req);
    if (!caller) {
      sendError(res, apiError(401, "Unauthorized"));
      return;
    }
    if (req.body.size() > config.maxBodyBytes) {
      sendError(res, apiError(413, fmt::format("the request body is too large ({} bytes, limit {})", req.body.size(),
                                               config.maxBodyBytes)));
      return;
    }
    auto segments = splitPath(path);
    if (segments.empty() || (segments[0] != "api" && segments[0] != "apis")) {
      if (path == "/version" && req.method == "GET") {
        sendJson(res, 200, versionJson());
      } else {
        sendError(res, notFoundPath());
      }
      return;
    }
    bool core = segments[0] == "api";
    // The discovery levels above a version are "api" for the core group and "apis" or "apis/apps"
    // for named groups. A longer path names a version as well and is handled further down.
    if (segments.size() <= (core ? 1u : 2u)) {
      if (req.method != "GET") {
        sendError(res, apiError(405, "the server does not allow this method on the requested resource"));
        return;
      }
      if (segments.size() == 1) {
        sendJson(res, 200, core ? coreVersionsJson(req) : groupListJson());
      } else {
        auto group = groupJson(segments[1]);
        group ? sendJson(res, 200, *group) : sendError(res, notFoundPath());
      }
      return;
    }
    // The core group is the empty string and has no segment of its own, so its version sits one
    // place earlier. "api/v1/pods" leaves "pods" in rest, and "apis/apps/v1/deployments" leaves
    // "deployments".
    std::string group = core ? "" : segments[1];
    std::string version = core ? segments[1] : segments[2];
    std::vector<std::string> rest(segments.begin() + (core ? 2 : 3), segments.end());
    auto resources = state.types.resources(group, version);
    // A version without types counts as unknown, so it gets a 404 rather than an empty resource
    // list.
    if (resources.empty()) {
      sendError(res, notFoundPath());
      return;
    }
    if (rest.empty()) {
      if (req.method != "GET") {
        sendError(res, apiError(405, "the server does not allow this method on the requested resource"));
        return;
      }
      sendJson(res, 200, resourceListJson(group, version, resources));
      return;
    }
    auto parsed = parseResourcePath(group, version, rest);
    if (!parsed) {
      sendError(res, parsed.error());
      return;
    }
    // A null user stands for the administrator. The pointer refers into caller, which lives until
    // this call returns.
    serveResource(req, res, *parsed, served, caller->user ? &*caller->user : nullptr);
  }

  util::Result<ResourcePath> parseResourcePath(const std::string& group, const std::string& version,
                                               const std::vector<std::string>& rest) const {
    ResourcePath p;
    size_t i = 0;
    // "namespaces/dev/pods" starts with a namespace prefix because its third segment names a type.
    // Otherwise "namespaces" is itself the resource: in "namespaces/dev/status" the name is dev
    // and the subresource is status.
    if (rest.size() >= 3 && rest[0] == "namespaces" && state.types.find(group, version, rest[2])) {
      p.ns = rest[1];
      i = 2;
    }
    // rest[i] exists: dispatch() passes at least one segment, and i is 2 only when there are three
    // or more.
    auto type = state.types.find(group, version, rest[i]);
    if (!type) return util::fail(notFoundPath());
    p.type = *type;
    if (rest.size() > i + 1) p.name = rest[i + 1];
    if (rest.size() > i + 2) p.subresource = rest[i + 2];
    if (rest.size() > i + 3) return util::fail(notFoundPath());
    // A namespace in front of a cluster-scoped type is refused. The reverse, a namespaced type
    // without a namespace, passes here because lists and watches may span all namespaces;
    // serveResource() refuses it for the other verbs.
    if (!p.ns.empty() && !p.type.namespaced) return util::fail(notFoundPath());
    // Status is the one subresource accepted here, and only for types that declare it.
    if (!p.subresource.empty() && (p.subresource != "status" || !p.type.statusSubresource)) {
      return util::fail(notFoundPath());
    }
    return p;
  }

  // ---- discovery ----------------------------------------------------------

  std::string versionJson() const {
    return json{{"major", "1"},
                {"minor", "30"},
                {"gitVersion", "v1.30.0-quarn"},
                {"gitCommit", "0000000000000000000000000000000000000000"},
                {"gitTreeState", "clean"},
                {"buildDate", "2026-01-01T00:00:00Z"},
                {"goVersion", "go1.22.0"},
                {"compiler", "gc"},
                {"platform", "linux/amd64"}}
        .dump();
  }

  std::string coreVersionsJson(const httplib::Request& req) const {
    // The JSON library reads a braced list of pairs that start with a string as an object, and
    // other lists as arrays. {"v1"} is therefore an array of one string, and the triple braces
    // give an array of one object.
    return json{{"kind", "APIVersions"},
                {"versions", {"v1"}},
                {"serverAddressByClientCIDRs",
                 {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", fmt::format("127.0.0.1:{}", port)}}}}}
        .dump();
  }

  static json groupEntry(const ApiGroup& g) {
    json versions = json::array();
    for (const auto& v : g.versions) {
      versions.push_back({{"groupVersion", g.name + "/" + v}, {"version", v}});
    }
    // The first version in the group's list is announced as the preferred one, so the order of
    // that list matters to clients that choose a version by discovery.
    return {{"name", g.name},
            {"versions", versions},
            {"preferredVersion", versions.empty() ? json::object() : versions[0]}};
  }

  std::string groupListJson() const {
    json groups = json::array();
    for (const auto& g : state.types.groups()) groups.push_back(groupEntry(g));
    return json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}.dump();
  }

  std::optional<std::string> groupJson(const std::string& name) const {
    for (const auto& g : state.types.groups()) {
      if (g.name != name) continue;
      // A single group is the same entry as in the group list, with the kind and apiVersion added
      // that a top-level object needs.
      json j = groupEntry(g);
      j["kind"] = "APIGroup";
      j["apiVersion"] = "v1";
      return j.dump();
    }
    return std::nullopt;
  }

  static std::string resourceListJson(const std::string& group, const std::string& version,
                                      const std::vector<ResourceType>& resources) {
    json list = json::array();
    for (const auto& t : resources) {
      json r = {{"name", t.resource},
                {"singularName", t.singular()},
                {"namespaced", t.namespaced},
                {"kind", t.kind},
                {"verbs", t.verbs}};
      if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
      if (!t.categories.empty()) r["categories"] = t.categories;
      list.push_back(std::move(r));
      // The status subresource is announced as an entry of its own, such as "pods/status". Its
      // verbs are fixed and have to agree with the statusVerb test in serveResource().
      if (t.statusSubresource) {
        list.push_back({{"name", t.resource + "/status"},
                        {"singularName", ""},
                        {"namespaced", t.namespaced},
                        {"kind", t.kind},
                        {"verbs", {"get", "patch", "update"}}});
      }
    }
    return json{{"kind", "APIResourceList"},
                {"apiVersion", "v1"},
                {"groupVersion", group.empty() ? version : group + "/" + version},
                {"resources", list}}
        .dump();
  }

  // ---- resources ----------------------------------------------------------

  // user: the caller when it is not the administrator.
  void serveResource(const httplib::Request& req, httplib::Response& res, const ResourcePath& p, std::string& served,
                     const User* user) {
    const ResourceType& type = p.type;
    const std::string& m = req.method;
    bool collection = p.name.empty();
    // Stays empty for a method that has no meaning at this level, such as POST on a named object
    // or DELETE on a collection; the check below turns that into a 405.
    std::string verb;
    if (m == "GET") {
      // A watch is a GET on a collection with watch=true or watch=1. On a single object the
      // parameter is not looked at.
      verb = collection ? (truthy(req.get_param_value("watch")) ? "watch" : "list") : "get";
    } else if (m == "POST" && collection) {
      verb = "create";
    } else if (m == "PUT" && !collection) {
      verb = "update";
    } else if (m == "PATCH" && !collection) {
      verb = "patch";
    } else if (m == "DELETE" && !collection) {
      verb = "delete";
    }
    // Reads and writes of status are let through here without asking hasVerb(), since the type's
    // verb list describes the main resource.
    bool statusVerb = p.subresource == "status" && (verb == "get" || verb == "update" || verb == "patch");
    if (verb.empty() || (!statusVerb && !type.hasVerb(verb))) {
      sendError(res, apiError(405, "the server does not allow this method on the requested resource"));
      return;
    }
    // forbids() applies to any caller, the administrator included, while the test after it
    // concerns the authorizer's users alone. Both come before the store is asked, so a refused
    // caller gets 403 whether or not the object exists.
    if (type.forbids(verb)) {
      sendError(res, apiError(403, forbiddenMessage("test-user", verb, type, p.name, p.ns)));
      return;
    }
    if (user != nullptr && !user->may(verb, qualifiedResource(type), p.ns)) {
      sendError(res, apiError(403, forbiddenMessage(user->name, verb, type, p.name, p.ns)));
      return;
    }
    // Namespaced objects are addressed within their namespace; only reads of
    // the whole collection may span all namespaces.
    if (type.namespaced && p.ns.empty() && verb != "list" && verb != "watch") {
      sendError(res, notFoundPath());
      return;
    }
    // Travels with update and patch, so that the store can tell a write to status from a write to
    // the main object.
    WriteScope scope = p.subresource == "status" ? WriteScope::StatusSubresource : WriteScope::MainResource;
    if (verb == "get") {
      // A get does not use the scope: reading "pods/a/status" returns the same whole object as
      // "pods/a". A null result becomes a 404.
      ObjectPtr obj = state.store.getRaw(type, p.ns, p.name);
      obj ? sendJson(res, 200, obj->withApiVersion(type.apiVersion())) : sendError(res, notFound(type, p.name));
    } else if (verb == "list") {
      list(req, res, p, served);
    } else if (verb == "watch") {
      watch(req, res, p, served);
    } else if (verb == "create") {
      auto body = parseBody(req, type);
      if (!body) return sendError(res, body.error());
      reply(res, 201, state.store.create(type, std::move(*body), p.ns));
    } else if (verb == "update") {
      auto body = parseBody(req, type);
      if (!body) return sendError(res, body.error());
      // operator[] adds a null metadata when the body has none, and the next test then refuses it.
      // The reference lets the edits below land in the body itself.
      json& meta = (*body)["metadata"];
      if (!meta.is_object()) return sendError(res, badRequest("metadata must be an object"));
      auto name = meta.find("name");
      // A missing name is filled in from the URL, but one that differs or is not a string is
      // refused: a PUT to "pods/a" may leave the name out, yet not say "b".
      if (name != meta.end() && (!name->is_string() || name->get<std::string>() != p.name)) {
        return sendError(res,
                         badRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                                name->dump(), p.name)));
      }
      meta["name"] = p.name;
      // The URL decides the namespace, whatever the body says.
      if (type.namespaced) meta["namespace"] = p.ns;
      reply(res, 200, state.store.replace(type, std::move(*body), scope));
    } else if (verb == "patch") {
      patch(req, res, p, scope);
    } else if (verb == "delete") {
      reply(res, 200, state.store.remove(type, p.ns, p.name));
    }
  }

  static void reply(httplib::Response& res, int status, const util::Result<json>& result) {
    // The replace handler turns bytes that are not valid UTF-8 into the replacement character; the
    // default one would make dump() throw.
    result ? sendJson(res, status, result->dump(-1, ' ', false, json::error_handler_t::replace))
           : sendError(res, result.error());
  }

  static util::Result<json> parseBody(const httplib::Request& req, const ResourceType& type) {
    std::string media = mediaType(req.get_header_value("Content-Type"));
    json body;
    // A body without a Content-Type is read as JSON.
    if (media.empty() || media == "application/json") {
      try {
        body = json::parse(req.body);
      } catch (const std::exception& e) {
        return util::fail(
            badRequest(fmt::format("the body of the request could not be decoded as JSON: {}", e.what())));
      }
    } else if (media == "application/yaml") {
      auto parsed = util::parseYaml(req.body);
      if (!parsed) return util::fail(badRequest(fmt::format("invalid YAML body: {}", parsed.error())));
      body = std::move(*parsed);
    } else {
      return util::fail(apiError(415, fmt::format("the body of the request was in an unknown format - accepted media "
                                                  "types include: application/json, application/yaml (got \"{}\")",
                                                  media)));
    }
    if (!body.is_object()) return util::fail(badRequest("the body of the request must be a JSON object"));
    std::string apiVersion = util::stringAt(body, {"apiVersion"});
    std::string kind = util::stringAt(body, {"kind"});
    // An empty value passes, while a given one must match the type on the URL: a body of kind
    // Service sent to a pods URL is refused before it gets to the store.
    if ((!apiVersion.empty() && apiVersion != type.apiVersion()) || (!kind.empty() && kind != type.kind)) {
      return util::fail(
          badRequest(fmt::format("the API version and kind in the data ({}, {}) do not match the expected ({}, {})",
                                 apiVersion, kind, type.apiVersion(), type.kind)));
    }
    return body;
  }

  void patch(const httplib::Request& req, httplib::Response& res, const ResourcePath& p, WriteScope scope) {
    std::string media = mediaType(req.get_header_value("Content-Type"));
    json body;
    if (media == "application/merge-patch+json" || media == "application/json-patch+json") {
      try {
        body = json::parse(req.body);
      } catch (const std::exception& e) {
        return sendError(res, badRequest(fmt::format("the patch could not be decoded as JSON: {}", e.what())));
      }
    } else {
      return sendError(res, apiError(415, fmt::format("the body of the request was in an unknown format - accepted "
                                                      "media types include: application/merge-patch+json, "
                                                      "application/json-patch+json (got \"{}\")",
                                                      media)));
    }
    // A merge patch goes to the store as parsed, whatever JSON value it is. A JSON patch is a list
    // of operations and is applied through modify() instead, which hands the current object to the
    // callback.
    if (media == "application/merge-patch+json") {
      return reply(res, 200, state.store.mergePatch(p.type, p.ns, p.name, body, scope));
    }
    if (!body.is_array()) return sendError(res, badRequest("a JSON patch must be an array of operations"));
    reply(res, 200,
          state.store.modify(
              p.type, p.ns, p.name,
              [&](json& current) -> util::Status {
                try {
                  // patch() builds a new document and throws when an operation fails, for example
                  // on a path that does not exist. The assignment is then not reached, so current
                  // keeps its old value and no half-applied patch results.
                  current = current.patch(body);
                } catch (const std::exception& e) {
                  return util::fail(apiError(422, fmt::format("the JSON patch could not be applied: {}", e.what())));
                }
                return {};
              },
              scope));
  }

  struct Query {
    Selection selection;
    // 0 stands for no limit, also when the parameter is missing.
    int64_t limit = 0;
    // 0 makes watch() fall back to config.maxWatchDuration.
    int64_t timeoutSeconds = 0;
  };

  static util::Result<Query> parseQuery(const httplib::Request& req, const ResourcePath& p) {
    Query q;
    q.selection.ns = p.ns;
    auto labels = LabelSelector::parse(req.get_param_value("labelSelector"));
    if (!labels) return util::fail(labels.error());
    q.selection.labels = std::move(*labels);
    auto fields = parseFieldSelector(req.get_param_value("fieldSelector"));
    if (!fields) return util::fail(fields.error());
    q.selection.fieldName = fields->name;
    q.selection.fieldNamespace = fields->ns;
    // Both parameters follow one rule: a missing one leaves 0, and a given one must be a
    // non-negative decimal integer as a whole. "10" passes; "-1", "5s" and an empty value are
    // refused.
    for (auto [name, target] : {std::pair{"limit", &q.limit}, {"timeoutSeconds", &q.timeoutSeconds}}) {
      if (!req.has_param(name)) continue;
      auto v = util::parseInteger<int64_t>(req.get_param_value(name));
      if (!v || *v < 0) {
        return util::fail(badRequest(fmt::format("invalid {}: \"{}\"", name, req.get_param_value(name))));
      }
      *target = *v;
    }
    return q;
  }

  void list(const httplib::Request& req, httplib::Response& res, const ResourcePath& p, std::string& served) {
    auto q = parseQuery(req, p);
    if (!q) return sendError(res, q.error());
    ListOptions opts;
    // Assigning through the base reference fills the Selection part of the options and leaves
    // their other fields alone.
    static_cast<Selection&>(opts) = q->selection;
    opts.limit = q->limit;
    opts.continueToken = req.get_param_value("continue");
    ReadPaths paths = state.readPaths.get();
    // Version 0 means "any version": an API server answers from its watch
    // cache, whole, and ignores the limit. Anything else reads etcd.
    bool fromWatchCache =
        paths.watchCache && req.get_param_value("resourceVersion") == "0" && opts.continueToken.empty();
    // A request with a continue token is not counted as a cache read, so its limit still holds.
    if (fromWatchCache) opts.limit = 0;
    auto result = state.store.list(p.type, opts);
    if (!result) return sendError(res, result.error());
    served = fromWatchCache ? "watch-cache" : "etcd";
    if (!fromWatchCache) {
      // Slept after the listing, because the time depends on how many items came back. With a
      // latency of 5 ms and 10 µs per object, a list of 1000 objects is held back by 15 ms.
      std::this_thread::sleep_for(paths.etcdLatency + paths.etcdPerObject * result->items.size());
    }

    std::string apiVersion = p.type.apiVersion();
    // An estimate for reserve(), so that a large list is not copied again and again as the string
    // grows. If it is off, the cost is a reallocation or some spare memory, not a wrong answer.
    size_t size = 256;
    for (const auto& o : result->items) size += o->body.size() + apiVersion.size() + 20;
    std::string out;
    out.reserve(size);
    // The list is put together as text because the items append their own serialized form. Nothing
    // is escaped on the way, so the values placed between quotes here must not contain quotes or
    // backslashes themselves.
    out.append(R"({"apiVersion":")").append(apiVersion).append(R"(","kind":")");
    out.append(p.type.kind).append(R"(List","metadata":{"resourceVersion":")");
    out.append(std::to_string(result->resourceVersion)).append("\"");
    if (!result->continueToken.empty()) {
      out.append(R"(,"continue":")").append(result->continueToken).append("\"");
      // A negative count leaves the field out, so the client gets a continue token without a
      // number.
      if (result->remainingItemCount >= 0) {
        out.append(R"(,"remainingItemCount":)").append(std::to_string(result->remainingItemCount));
      }
    }
    out.append(R"(},"items":[)");
    for (size_t i = 0; i < result->items.size(); ++i) {
      if (i > 0) out.push_back(',');
      result->items[i]->appendTo(out, apiVersion);
    }
    for (const auto& raw : state.faults.takeListItems(req.path)) {
      // The text ends in '[' only while no item has been written, so this places commas correctly
      // for an empty list as well.
      if (out.back() != '[') out.push_back(',');
      out.append(raw);
    }
    out.append("]}");
    sendJson(res, 200, std::move(out));
  }

  // Watch-list parameters as the server generation being played takes them:
  // an error for a refusal, else whether to send the initial events.
  util::Result<bool> initialEvents(const httplib::Request& req) const {
    if (!req.has_param("sendInitialEvents")) return false;
    // Ignored gives a plain watch, as if the parameter had not been sent. Refused answers 422 even
    // to sendInitialEvents=false, because the test above asks only whether the parameter is there.
    switch (state.readPaths.get().watchList) {
      case WatchListSupport::Ignored: return false;
      case WatchListSupport::Refused:
        return util::fail(apiError(422,
                                   "ListOptions.meta.k8s.io \"\" is invalid: sendInitialEvents: Forbidden: "
                                   "sendInitialEvents is forbidden for watch unless the WatchList feature gate "
                                   "is enabled"));
      case WatchListSupport::Supported: break;
    }
    bool send = truthy(req.get_param_value("sendInitialEvents"));
    // A client that asks for initial events must send both companion parameters. With
    // sendInitialEvents=false neither is looked at.
    if (send && (req.get_param_value("resourceVersionMatch") != "NotOlderThan" ||
                 !truthy(req.get_param_value("allowWatchBookmarks")))) {
      return util::fail(apiError(422,
                                 "ListOptions.meta.k8s.io \"\" is invalid: sendInitialEvents: Forbidden: "
                                 "sendInitialEvents requires resourceVersionMatch=NotOlderThan and "
                                 "allowWatchBookmarks=true"));
    }
    return send;
  }

  void watch(const httplib::Request& req, httplib::Response& res, const ResourcePath& p, std::string& served) {
    auto q = parseQuery(req, p);
    if (!q) return sendError(res, q.error());
    auto initial = initialEvents(req);
    if (!initial) return sendError(res, initial.error());
    WatchOptions opts;
    static_cast<Selection&>(opts) = q->selection;
    opts.resourceVersion = req.get_param_value("resourceVersion");
    opts.sendInitialEvents = *initial;
    auto watcher = state.store.watch(p.type, opts);
    if (!watcher) {
      const util::Error& err = watcher.error();
      // 410 says that the requested resource version is gone. It is sent as an HTTP error when the
      // faults ask for that and inside a stream otherwise; other errors are plain HTTP errors in
      // both cases.
      if (statusCode(err) != 410 || state.faults.goneAsResponse()) return sendError(res, err);
      // As a real server does: a 200 stream with one ERROR event.
      WatchEvent e;
      e.type = EventType::Error;
      e.errorStatus = statusJson(err);
      // An error event uses neither the kind nor the API version, so a blank stream is enough.
      WatchStream s;
      std::string line;
      appendEvent(line, e, s);
      return sendJson(res, 200, std::move(line), kWatchJson);
    }
    // Held by the two lambdas below, which the HTTP library keeps after this method has returned.
    // The stream lives until both are gone.
    auto stream = std::make_shared<WatchStream>();
    stream->watcher = *watcher;
    stream->apiVersion = p.type.apiVersion();
    stream->kind = p.type.kind;
    auto now = SteadyClock::now();
    // The cast gives both branches of the conditional the same type, and cuts any fraction of a
    // second from maxWatchDuration.
    stream->deadline =
        now + (q->timeoutSeconds > 0 ? std::chrono::seconds(q->timeoutSeconds)
                                     : std::chrono::duration_cast<std::chrono::seconds>(config.maxWatchDuration));
    stream->bookmarks = truthy(req.get_param_value("allowWatchBookmarks"));
    stream->nextBookmark = now + config.bookmarkInterval;
    stream->ssl = req.ssl;
    stream->stalled = state.faults.stallWatches();
    // Asked for only when initial events are sent, so an ordinary watch is not cut and does not
    // use up the fault.
    if (opts.sendInitialEvents) stream->cutAfter = state.faults.takeInitialEventsCut();
    stream->injected = state.faults.takeWatchLines(req.path);
    served = opts.sendInitialEvents ? "watch-list" : "watch";
    {
      std::lock_guard lock(watchersMutex);
      // Sweeping at each new watch keeps the list from growing with watches that have long ended.
      std::erase_if(watchers, [](const std::weak_ptr<Watcher>& w) { return w.expired(); });
      watchers.push_back(*watcher);
    }
    res.status = 200;
    // The library calls the first lambda again and again until the sink is done or it returns
    // false. The second runs when the library lets go of the response and closes the watcher
    // however the stream ended.
    res.set_chunked_content_provider(
        kWatchJson, [this, stream](size_t, httplib::DataSink& sink) { return pump(*stream, sink); },
        [stream](bool) { stream->watcher->close(); });
  }

  // One turn of a watch stream: waits up to a second for events and writes
  // what is queued. Returns false to drop the connection.
  bool pump(WatchStream& s, httplib::DataSink& sink) {
    if (s.stalled) {
      // Hung: nothing is sent, not even the end at the timeout. closeWatches()
      // drops the connection, as a proxy or a restarted server would.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // A stalled stream writes nothing, so no failed write can reveal that it is over. It looks
      // for a stop, a closed watcher or a hang-up ten times a second instead.
      return !stopping && !s.watcher->closed() && !peerClosed(s.ssl);
    }
    // The injected lines take a turn of their own before any event is fetched, and are cleared so
    // that they go out once.
    if (!s.injected.empty()) {
      std::string raw;
      for (const auto& line : s.injected) raw.append(line).append("\n");
      s.injected.clear();
      return sink.write(raw.data(), raw.size());
    }
    auto now = SteadyClock::now();
    // done() ends the chunked body in the regular way, so the client sees a complete response.
    // Returning false would drop the connection instead, and returning true just says that this
    // turn succeeded.
    if (stopping || now >= s.deadline) {
      sink.done();
      return true;
    }
    // A wait lasts a second at most, so that a quiet stream comes round to look at stopping and at
    // the peer. With the deadline 10 s away and a bookmark due in 300 ms, the wait ends after 300
    // ms.
    auto wake = std::min(s.deadline, now + std::chrono::seconds(1));
    if (s.bookmarks) wake = std::min(wake, s.nextBookmark);
    auto event = s.watcher->next(wake);
    if (!event) {
      // No event can mean that the watcher was closed, which ends the stream, or that the wait ran
      // out, which leads on to the bookmark and hang-up checks.
      if (s.watcher->closed()) {
        sink.done();
        return true;
      }
      if (s.bookmarks && SteadyClock::now() >= s.nextBookmark) {
        state.store.bookmark(s.watcher);
        // Counted from now and not from the time that was due, so a late bookmark is not followed
        // by a burst of others. This point is reached only on a turn without events, so a busy
        // stream puts its bookmarks off.
        s.nextBookmark = SteadyClock::now() + config.bookmarkInterval;
      }
      if (peerClosed(s.ssl)) {
        s.watcher->close();
        return false;
      }
      return true;
    }
    std::string out;
    appendEvent(out, **event, s);
    // Send what else is queued in the same write: initial events of large
    // collections arrive in one burst.
    while (++s.sent != s.cutAfter && out.size() < (256u << 10)) {
      // A deadline of now takes an event that is already queued and does not wait for one. The
      // loop condition counts the event appended last: with a cutAfter of 3 it stops after the
      // third event and a fourth is not fetched. The size bound keeps a long burst from becoming
      // one huge write.
      auto more = s.watcher->next(SteadyClock::now());
      if (!more) break;
      appendEvent(out, **more, s);
    }
    // Tested again because the loop also ends when the queue is empty or the size bound is
    // reached. The events up to the cut are still written before the connection drops.
    if (s.sent == s.cutAfter) {
      sink.write(out.data(), out.size());
      s.watcher->close();
      return false;  // the connection drops mid-stream
    }
    if (state.faults.trickle()) return trickle(out, sink);
    return sink.write(out.data(), out.size());
  }

  // Writes in pieces of 16 bytes, 5 ms apart, so that events reach the client split at arbitrary
  // places: 100 bytes take seven writes. A stop is noticed between pieces and drops the
  // connection.
  bool trickle(const std::string& out, httplib::DataSink& sink) {
    constexpr size_t piece = 16;
    for (size_t i = 0; i < out.size(); i += piece) {
      if (stopping || !sink.write(out.data() + i, std::min(piece, out.size() - i))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A closed watcher makes pump() end its stream, or drop the connection if the stream is stalled.
  // An entry that no longer locks belongs to a stream that is already gone.
  void closeWatches() {
    std::lock_guard lock(watchersMutex);
    for (auto& w : watchers) {
      if (auto watcher = w.lock()) watcher->close();
    }
    watchers.clear();
  }
};

ApiServer::ApiServer(ServerConfig config, ServerState state)
    : impl_(std::make_unique<Impl>(std::move(config), state)) {}

ApiServer::~ApiServer() { stop(); }

// Returns once the server is serving. It must not be called again while the thread is unjoined,
// since assigning to a joinable std::thread terminates the program.
util::Status ApiServer::listen(int port) {
  if (auto st = impl_->makeServer(); !st) return st;
  httplib::Server& http = *impl_->http;
  // Port 0 lets the system pick a free port. bind_to_port() gives only a bool, so its answer is
  // brought into the same form: the port, or -1 on failure.
  int bound = port == 0 ? http.bind_to_any_port("127.0.0.1") : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return util::fail(fmt::format("cannot listen on 127.0.0.1:{}", port));
  impl_->port = bound;
  // Shared with the thread because this method normally returns while the thread still runs; a
  // flag on the stack would be gone by the time the thread sets it.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([&http, returned] {
    http.listen_after_bind();
    *returned = true;
  });
  // The socket already accepts connections; wait until the loop runs, for a
  // stop() before that would be lost and leave stop() waiting forever.
  while (!http.is_running() && !*returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // listen_after_bind() does not return while the server is serving, so a set flag means that the
  // loop ended right away. The thread is left for stop() to join.
  if (*returned) return util::fail(fmt::format("serving on 127.0.0.1:{} failed", bound));
  return {};
}

int ApiServer::port() const { return impl_->port; }

void ApiServer::closeWatches() { impl_->closeWatches(); }

void ApiServer::stop() {
  // Nothing to stop when listen() was never called or failed before it had a server. The
  // destructor calls this method too, so a second call has to be harmless: the thread is then no
  // longer joinable.
  if (!impl_->http) return;
  // The flag is set and the watchers are closed first, so that pump() leaves its streams instead
  // of holding its threads until their deadlines. The join comes last, after the serving loop has
  // been told to return.
  impl_->stopping = true;
  impl_->closeWatches();
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quarnctl::testcluster
