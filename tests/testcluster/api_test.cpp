// The emulator over HTTPS, as clients see it: authentication, discovery,
// REST verbs and their Status errors, watch streams, and injected faults.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "testcluster/certs.h"
#include "testcluster/cluster.h"

namespace quarnctl::testcluster {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // for "eventually" conditions on a loaded machine

const char* kKsPath = "/apis/kustomize.toolkit.fluxcd.io/v1/namespaces/flux-system/kustomizations";

// The namespace is the one in kKsPath, so objects made here turn up in lists and watches on that
// path.
json kustomization(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", {{"name", name}, {"namespace", "flux-system"}, {"labels", labels}}},
          {"spec", {{"interval", "1m"}}}};
}

// Parses two PEM texts into OpenSSL objects and owns them until destruction. The BIOs only read
// the strings and are freed straight after parsing. A text that does not parse leaves its pointer
// null, which the free functions accept.
struct PemCredentials {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  PemCredentials(const std::string& certPem, const std::string& keyPem) {
    BIO* c = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    BIO_free(c);
    BIO* k = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    BIO_free(k);
  }
  ~PemCredentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Reads a watch stream on a thread of its own and collects its events.
class WatchReader {
 public:
  // The thread starts in the body, not in the initializer list, because it uses the mutex, the
  // condition variable and the buffers, which are declared after thread_ and must be constructed
  // first.
  WatchReader(std::unique_ptr<httplib::SSLClient> client, std::string path) : client_(std::move(client)) {
    thread_ = std::thread([this, path] {
      // Blocks this thread until the stream ends. The first callback runs once when the headers
      // are in, the second for each chunk of the body. Returning true from either keeps the
      // request going.
      auto res = client_->Get(
          path,
          [this](const httplib::Response& r) {
            std::lock_guard lock(mutex_);
            status_ = r.status;
            contentType_ = r.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, size_t n) {
            std::lock_guard lock(mutex_);
            buffer_.append(data, n);
            // Chunks need not end where lines end. If one brings a whole line and half of the
            // next, the first is parsed and removed, and the half stays in buffer_ until a later
            // chunk completes it.
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
              events_.push_back(json::parse(buffer_.substr(0, nl)));
              buffer_.erase(0, nl + 1);
            }
            cv_.notify_all();
            return true;
          });
      std::lock_guard lock(mutex_);
      // Still 0 here means that the header callback did not run. If the request failed as well,
      // the status stays 0.
      if (status_ == 0 && res) status_ = res->status;
      // Set after a failed request too, so that waiters wake at once instead of sitting out
      // kPatience.
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~WatchReader() {
    // Waits for the stream to end, so a test has to bring that about first: with closeWatches(),
    // timeoutSeconds, a restart or a request that the server ends itself.
    if (thread_.joinable()) thread_.join();
  }

  // The first event (from index `from`) that satisfies pred, within kPatience.
  std::optional<json> waitFor(const std::function<bool(const json&)>& pred, size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // The predicate runs before the first sleep, so events that came before the call count as
    // well. The match is copied out under the lock, since the reader thread may grow the vector
    // afterwards.
    cv_.wait_for(lock, kPatience, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      // Checked only after the scan, so a match in a finished stream is still found. Without a
      // match, the end of the stream stops the wait early, as nothing more can come.
      return ended_;
    });
    return found;
  }
  // Searches from the first event, so a second call with the same type returns the same event
  // again.
  std::optional<json> waitForType(const std::string& type) {
    return waitFor([&](const json& e) { return e["type"] == type; });
  }
  // False means that the stream was still open when kPatience ran out.
  bool waitEnded() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return ended_; });
  }
  // Gives 0 until the response headers are in; waiting for an event first makes sure that they
  // are.
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  size_t eventCount() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::string contentType() {
    std::lock_guard lock(mutex_);
    return contentType_;
  }

 private:
  std::unique_ptr<httplib::SSLClient> client_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::string buffer_;
  std::string contentType_;
  int status_ = 0;
  bool ended_ = false;
};

// Starts a new cluster for each test and talks to it over HTTPS. A test that needs other options
// calls startCluster() again, which replaces the cluster and the CA file; clients have to be made
// after that, because port, CA and token come from the current cluster.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { startCluster(smallOptions()); }

  static Options smallOptions() {
    Options o;
    o.threads = 64;
    // Short enough for several bookmarks to fall within a watch that lasts a second or two.
    o.bookmarkInterval = 200ms;
    return o;
  }

  void startCluster(Options o) {
    // Ends the previous cluster before the next one starts. If the start fails, cluster_ stays
    // null.
    cluster_.reset();
    auto c = Cluster::start(o);
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
    // The process id keeps test binaries that run at the same time from overwriting each other's
    // CA file. A second start in the same process replaces the content.
    caFile_ = ::testing::TempDir() + "testcluster-ca-" + std::to_string(::getpid()) + ".pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a client reads it.
    std::ofstream(caFile_) << cluster_->caPem();
  }

  std::unique_ptr<httplib::SSLClient> client(bool token = true) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", cluster_->port());
    configure(*c, token);
    return c;
  }

  void configure(httplib::SSLClient& c, bool token) {
    c.set_ca_cert_path(caFile_.c_str());
    // With verification on, a request succeeds only if the server's certificate leads back to the
    // CA in caFile_, so the tests also check the certificate that the cluster presents.
    c.enable_server_certificate_verification(true);
    // Longer than kPatience, so that a quiet watch is not cut off by its own client while a test
    // still waits on it.
    c.set_read_timeout(60, 0);
    c.set_decompress(true);
    if (token) c.set_bearer_token_auth(cluster_->token());
  }

  json getJson(const std::string& path, int expect = 200) {
    auto res = client()->Get(path);
    EXPECT_TRUE(res) << path;
    // With no response there is no body to parse. The failure is already recorded, and the caller
    // gets a null value.
    if (!res) return json();
    EXPECT_EQ(res->status, expect) << path << ": " << res->body;
    // Error answers are parsed too, so a path expected to give 404 must still answer with JSON.
    return json::parse(res->body);
  }

  std::unique_ptr<Cluster> cluster_;
  std::string caFile_;
};

TEST_F(ApiTest, AuthenticatesByTokenOrClientCertificate) {
  // A second set of TLS material, made apart from the cluster's, supplies a well-formed client
  // certificate that the cluster has no reason to accept.
  auto foreign = generateTlsMaterial({});
  ASSERT_TRUE(foreign);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<httplib::SSLClient>()> make;
    int status;
  };
  // Declared before the cases, whose lambdas hold references to these credentials until the loop
  // is done.
  PemCredentials ours(cluster_->clientCertPem(), cluster_->clientKeyPem());
  PemCredentials theirs(foreign->clientCertPem, foreign->clientKeyPem);
  auto withCert = [&](PemCredentials& creds) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", cluster_->port(), creds.cert, creds.key);
    // No token here, so the certificate alone decides the outcome.
    configure(*c, false);
    return c;
  };
  Case cases[] = {
      {"no credentials", [&] { return client(false); }, 401},
      {"wrong token",
       [&] {
         auto c = client(false);
         c->set_bearer_token_auth("not-the-token");
         return c;
       },
       401},
      {"token", [&] { return client(true); }, 200},
      {"client certificate", [&] { return withCert(ours); }, 200},
      {"certificate of another CA", [&] { return withCert(theirs); }, 401},
  };
  for (auto& c : cases) {
    auto res = c.make()->Get("/api/v1/namespaces");
    // A refused certificate must not break the TLS handshake: the client has to get an HTTP
    // answer, which the loop then checks for 401.
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 401) {
      json status = json::parse(res->body);
      EXPECT_EQ(status["kind"], "Status") << c.name;
      EXPECT_EQ(status["reason"], "Unauthorized") << c.name;
      EXPECT_EQ(status["code"], 401) << c.name;
    }
  }
}

TEST_F(ApiTest, DiscoveryDescribesEveryServedType) {
  EXPECT_EQ(getJson("/api")["versions"], json({"v1"}));
  EXPECT_EQ(getJson("/version")["major"], "1");

  json groups = getJson("/apis")["groups"];
  std::map<std::string, json> byName;
  // Indexed by name, so the order in which the groups are served does not matter here.
  for (auto& g : groups) byName[g["name"]] = g;
  for (const char* g : {"apps", "batch", "policy", "events.k8s.io", "apiextensions.k8s.io",
                        "kustomize.toolkit.fluxcd.io", "helm.toolkit.fluxcd.io", "source.toolkit.fluxcd.io"}) {
    EXPECT_TRUE(byName.contains(g)) << g;
  }
  auto resources = [&](const std::string& path) {
    // Maps each resource name to its discovery entry. Looking up a name that is not served gives
    // null, on which get<bool>() throws, so a missing type fails the test.
    std::map<std::string, json> out;
    json list = getJson(path);
    for (auto& r : list["resources"]) out[r["name"]] = r;
    return out;
  };
  auto core = resources("/api/v1");
  EXPECT_FALSE(core["namespaces"]["namespaced"].get<bool>());
  EXPECT_TRUE(core["secrets"]["namespaced"].get<bool>());
  EXPECT_EQ(core["secrets"]["kind"], "Secret");
  EXPECT_TRUE(core.contains("persistentvolumeclaims"));
  auto ks = resources("/apis/kustomize.toolkit.fluxcd.io/v1");
  EXPECT_EQ(ks["kustomizations"]["kind"], "Kustomization");
  // JSON arrays compare in order, so the verbs have to be served in alphabetical order.
  EXPECT_EQ(ks["kustomizations"]["verbs"], json({"create", "delete", "get", "list", "patch", "update", "watch"}));
  // Subresources are listed beside their resource under a name with a slash, and with fewer verbs:
  // a status can be read and changed, but not created, listed or watched.
  EXPECT_EQ(ks["kustomizations/status"]["verbs"], json({"get", "patch", "update"}));
  auto crds = resources("/apis/apiextensions.k8s.io/v1");
  EXPECT_FALSE(crds["customresourcedefinitions"]["namespaced"].get<bool>());

  // An unknown group and an unknown version of a known group both have to give 404; getJson makes
  // the check, and the body is not needed.
  getJson("/apis/unknown.example.com/v1", 404);
  getJson("/apis/kustomize.toolkit.fluxcd.io/v9", 404);
}

// The steps share one object and depend on their order: it is created, patched twice, and then
// used by the table. The duplicate case needs it to exist, the update must precede the delete, and
// the second delete needs it gone.
TEST_F(ApiTest, RestVerbsAndTheirStatusErrors) {
  auto c = client();
  auto created = c->Post(kKsPath, kustomization("a").dump(), "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  std::string objPath = std::string(kKsPath) + "/a";

  auto patched =
      c->Patch(objPath, R"({"spec":{"suspend":true},"metadata":{"labels":{"x":"1"}}})", "application/merge-patch+json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200);
  // A new Kubernetes object has generation 1 and a change of its spec adds one. The patch changes
  // spec and labels together and is expected to count once, giving 2.
  EXPECT_EQ(json::parse(patched->body)["metadata"]["generation"], 2);

  auto jsonPatched =
      c->Patch(objPath, R"([{"op":"replace","path":"/spec/interval","value":"5m"}])", "application/json-patch+json");
  ASSERT_TRUE(jsonPatched);
  // The list-shaped JSON Patch body is told from the merge patch by its content type alone, as
  // both go to the same path with the same verb.
  EXPECT_EQ(json::parse(jsonPatched->body)["spec"]["interval"], "5m");

  // Four MiB of blanks, or 4194304 bytes. Blanks alone are not valid JSON either, so the expected
  // 413 instead of 400 shows that size is judged before content.
  std::string big(4 * 1024 * 1024, ' ');
  struct Case {
    const char* name;
    std::string method, path, contentType, body;
    int code;
    // Empty for the cases that succeed, because the loop compares the reason only from code 400
    // up.
    const char* reason;
  } cases[] = {
      {"get", "GET", objPath, "", "", 200, ""},
      {"missing object", "GET", std::string(kKsPath) + "/nope", "", "", 404, "NotFound"},
      {"unknown path", "GET", "/nothing/here", "", "", 404, "NotFound"},
      {"unknown resource", "GET", "/api/v1/widgets", "", "", 404, "NotFound"},
      {"namespaced object without namespace", "GET", "/apis/kustomize.toolkit.fluxcd.io/v1/kustomizations/a", "", "",
       404, "NotFound"},
      {"duplicate", "POST", kKsPath, "application/json", kustomization("a").dump(), 409, "AlreadyExists"},
      {"malformed JSON", "POST", kKsPath, "application/json", "{\"metadata\":", 400, "BadRequest"},
      {"wrong kind", "POST", kKsPath, "application/json",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"}})", 400, "BadRequest"},
      {"unsupported body type", "POST", kKsPath, "text/plain", "hello", 415, "UnsupportedMediaType"},
      {"strategic merge patch", "PATCH", objPath, "application/strategic-merge-patch+json", "{}", 415,
       "UnsupportedMediaType"},
      {"stale write", "PATCH", objPath, "application/merge-patch+json",
       R"({"metadata":{"resourceVersion":"1"},"spec":{"x":1}})", 409, "Conflict"},
      {"malformed patch", "PATCH", objPath, "application/merge-patch+json", "nope", 400, "BadRequest"},
      {"failed JSON patch test", "PATCH", objPath, "application/json-patch+json",
       R"([{"op":"test","path":"/spec/interval","value":"1h"}])", 422, "Invalid"},
      {"oversized body", "POST", kKsPath, "application/json", big, 413, "RequestEntityTooLarge"},
      {"bad label selector", "GET", std::string(kKsPath) + "?labelSelector=a%20in%20(b)", "", "", 400, "BadRequest"},
      {"bad field selector", "GET", std::string(kKsPath) + "?fieldSelector=spec.x%3D1", "", "", 400, "BadRequest"},
      {"update under another name", "PUT", objPath, "application/json",
       R"({"metadata":{"name":"b","namespace":"flux-system"}})", 400, "BadRequest"},
      {"update with a non-text name", "PUT", objPath, "application/json", R"({"metadata":{"name":7}})", 400,
       "BadRequest"},
      {"update", "PUT", objPath, "application/json",
       R"({"metadata":{"name":"a","labels":{"put":"yes"}},"spec":{"interval":"2m"}})", 200, ""},
      {"collection delete", "DELETE", kKsPath, "", "", 405, "MethodNotAllowed"},
      {"delete", "DELETE", objPath, "", "", 200, ""},
      {"delete again", "DELETE", objPath, "", "", 404, "NotFound"},
  };
  for (const auto& k : cases) {
    // A plain Request lets one loop send all five verbs over the same client. The object path is
    // fixed, so the cases differ only in what the table states.
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.body = k.body;
    // Cases without a body leave the header out.
    if (!k.contentType.empty()) req.set_header("Content-Type", k.contentType);
    auto res = c->send(req);
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.code) << k.name << ": " << res->body;
    // An error has to come as a Status object whose code repeats the HTTP status, since clients
    // read the reason from the body.
    if (k.code >= 400) {
      json status = json::parse(res->body);
      EXPECT_EQ(status["kind"], "Status") << k.name;
      EXPECT_EQ(status["reason"], k.reason) << k.name;
      EXPECT_EQ(status["code"], k.code) << k.name;
    }
  }
  // The server kept serving through all of that.
  EXPECT_EQ(getJson(kKsPath)["items"].size(), 0u);
}

TEST_F(ApiTest, ListsFilterPaginateAndCompress) {
  for (int i = 0; i < 5; ++i) {
    // Odd indexes are labelled yes, so k1 and k3 match odd=yes, while k0, k2 and k4 carry no.
    ASSERT_TRUE(cluster_->create(kustomization("k" + std::to_string(i), {{"odd", i % 2 ? "yes" : "no"}})));
  }
  json all = getJson("/apis/kustomize.toolkit.fluxcd.io/v1/kustomizations");
  EXPECT_EQ(all["kind"], "KustomizationList");
  EXPECT_EQ(all["items"].size(), 5u);
  EXPECT_EQ(all["items"][0]["apiVersion"], "kustomize.toolkit.fluxcd.io/v1");
  // The list carries the store's current version, which is what a client passes on to watch from
  // that point without missing a change.
  EXPECT_EQ(all["metadata"]["resourceVersion"], std::to_string(cluster_->store().resourceVersion()));

  // The encoded selector reads odd==yes. The next line asks for odd=yes,odd!=no, where both parts
  // must hold; each selects k1 and k3.
  EXPECT_EQ(getJson(std::string(kKsPath) + "?labelSelector=odd%3D%3Dyes")["items"].size(), 2u);
  EXPECT_EQ(getJson(std::string(kKsPath) + "?labelSelector=odd%3Dyes,odd!%3Dno")["items"].size(), 2u);
  EXPECT_EQ(getJson(std::string(kKsPath) + "?fieldSelector=metadata.name%3Dk3")["items"].size(), 1u);
  // A namespace without objects gives an empty list, not a 404.
  EXPECT_EQ(getJson("/apis/kustomize.toolkit.fluxcd.io/v1/namespaces/other/kustomizations")["items"].size(), 0u);

  std::vector<std::string> names;
  std::string cont;
  // Five objects at two a page come as 2, 2 and 1. The bound of ten names ends the loop if the
  // server keeps handing out tokens and repeating pages, and the comparison below then fails.
  do {
    json page = getJson(std::string(kKsPath) + "?limit=2" + (cont.empty() ? "" : "&continue=" + cont));
    EXPECT_LE(page["items"].size(), 2u);
    for (auto& item : page["items"]) names.push_back(item["metadata"]["name"]);
    // A last page may leave out the continue field; the default of "" then ends the loop.
    cont = page["metadata"].value("continue", "");
  } while (!cont.empty() && names.size() < 10);
  // The exact sequence shows that paging neither skips nor repeats an object, and that the order
  // holds from page to page.
  EXPECT_EQ(names, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));
}

TEST_F(ApiTest, LargeResponsesAreGzippedForClientsThatAcceptIt) {
  json big = kustomization("big");
  // A long run of one letter makes the object large and easy to compress.
  big["spec"]["padding"] = std::string(200 * 1024, 'x');
  ASSERT_TRUE(cluster_->create(big));
  auto c = client();
  // Otherwise the client would unpack the body itself, and the compressed bytes checked below
  // would not be visible.
  c->set_decompress(false);
  const std::string path = std::string(kKsPath) + "/big";
  // The list covers gzip alone, gzip among other encodings, gzip refused through q=0, another
  // encoding only, and an empty entry, for which the loop adds no header.
  struct Case {
    const char* acceptEncoding;
    bool gzipped;
  } cases[] = {{"gzip", true}, {"br, deflate, gzip, zstd", true}, {"gzip;q=0, br", false}, {"br", false}, {"", false}};
  for (const auto& k : cases) {
    httplib::Headers headers;
    if (*k.acceptEncoding) headers.emplace("Accept-Encoding", k.acceptEncoding);
    auto res = c->Get(path, headers);
    ASSERT_TRUE(res) << k.acceptEncoding;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), k.gzipped ? "gzip" : "") << k.acceptEncoding;
    // A gzip stream begins with the byte 0x1f, while plain JSON here begins with a brace. This
    // checks the body itself, so a header that does not match the content fails.
    EXPECT_EQ(static_cast<unsigned char>(res->body[0]) == 0x1f, k.gzipped) << k.acceptEncoding;
  }
  // Small responses are not worth compressing.
  auto small = c->Get("/api", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small->get_header_value("Content-Encoding"), "");
  // The decompressing client gets the object back intact.
  auto whole = client()->Get(path, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(json::parse(whole->body)["spec"]["padding"].get<std::string>().size(), 200u * 1024);
}

TEST_F(ApiTest, WatchStreamsChangesAfterTheListedVersion) {
  ASSERT_TRUE(cluster_->create(kustomization("a")));
  ASSERT_TRUE(cluster_->create(kustomization("b")));
  std::string listed = getJson(kKsPath)["metadata"]["resourceVersion"];
  // The watch names the listed version, so it does not matter whether the stream is open before
  // the patch below: the change is newer than that version and has to be delivered either way.
  WatchReader watch(client(), std::string(kKsPath) + "?watch=true&resourceVersion=" + listed);
  ASSERT_TRUE(cluster_->patch("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "a",
                              {{"spec", {{"suspend", true}}}}));
  auto modified = watch.waitForType("MODIFIED");
  ASSERT_TRUE(modified);
  EXPECT_EQ((*modified)["object"]["metadata"]["name"], "a");
  // Creation gives generation 1, and the patched spec makes it 2.
  EXPECT_EQ((*modified)["object"]["metadata"]["generation"], 2);
  EXPECT_EQ((*modified)["object"]["apiVersion"], "kustomize.toolkit.fluxcd.io/v1");
  ASSERT_TRUE(cluster_->remove("kustomize.toolkit.fluxcd.io/v1", "Kustomization", "flux-system", "b"));
  auto deleted = watch.waitForType("DELETED");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["object"]["metadata"]["name"], "b");
  EXPECT_EQ(watch.status(), 200);
  // Position 0 means that the value starts with the type, which leaves room for parameters such as
  // a charset.
  EXPECT_EQ(watch.contentType().find("application/json"), 0u);
  cluster_->closeWatches();
  EXPECT_TRUE(watch.waitEnded());
  // Objects listed before the watch's version are not replayed.
  EXPECT_FALSE(watch.waitForType("ADDED"));
}

TEST_F(ApiTest, WatchFromAnExpiredVersionFailsWithGone) {
  ASSERT_TRUE(cluster_->create(kustomization("a")));
  std::string listed = getJson(kKsPath)["metadata"]["resourceVersion"];
  // Makes the version just listed too old to watch from, though nothing was deleted or changed.
  cluster_->expireResourceVersions();
  std::string path = std::string(kKsPath) + "?watch=1&resourceVersion=" + listed;
  {
    // In the first form of the refusal the watch is accepted, then carries an ERROR event with a
    // Status object, then ends. The inner block joins this reader before the mode is switched.
    WatchReader watch(client(), path);
    auto error = watch.waitForType("ERROR");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["object"]["code"], 410);
    EXPECT_EQ((*error)["object"]["reason"], "Expired");
    EXPECT_TRUE(watch.waitEnded());
  }
  // From here the same request is refused before a stream begins, with 410 as the HTTP status.
  // Clients have to cope with both forms.
  cluster_->setGoneAsResponse(true);
  auto res = client()->Get(path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410);
  EXPECT_EQ(json::parse(res->body)["reason"], "Expired");
  // A fresh list gives a version to watch from again.
  std::string relisted = getJson(kKsPath)["metadata"]["resourceVersion"];
  // The one-second timeout makes the server end an accepted watch by itself, so the test needs no
  // closeWatches() here.
  WatchReader again(client(), std::string(kKsPath) + "?watch=1&timeoutSeconds=1&resourceVersion=" + relisted);
  EXPECT_TRUE(again.waitEnded());
  EXPECT_EQ(again.status(), 200);
}

TEST_F(ApiTest, WatchHonoursTimeoutAndSendsBookmarks) {
  ASSERT_TRUE(cluster_->create(kustomization("a")));
  // Two seconds are ten bookmark intervals of 200 ms, which leaves ample room for a bookmark
  // before the timeout ends the stream.
  WatchReader watch(client(), std::string(kKsPath) + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=2");
  auto added = watch.waitForType("ADDED");  // no resourceVersion: current objects first
  ASSERT_TRUE(added);
  auto bookmark = watch.waitForType("BOOKMARK");
  ASSERT_TRUE(bookmark);
  EXPECT_EQ((*bookmark)["object"]["kind"], "Kustomization");
  // Nothing is written after the create, so the bookmark has to carry the version that the store
  // still has.
  EXPECT_EQ((*bookmark)["object"]["metadata"]["resourceVersion"], std::to_string(cluster_->store().resourceVersion()));
  EXPECT_TRUE(watch.waitEnded());
}

TEST_F(ApiTest, TrickledWatchEventsStillArriveWhole) {
  cluster_->setTrickle(true);
  WatchReader watch(client(), std::string(kKsPath) + "?watch=true");
  // The watch gives no resourceVersion, so the object is reported as ADDED whether it is created
  // before or after the stream opens.
  ASSERT_TRUE(cluster_->create(kustomization("slow")));
  // The reader parses an event only once its newline is in, so pieces of a line pile up in its
  // buffer until then.
  auto added = watch.waitForType("ADDED");
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["object"]["metadata"]["name"], "slow");
  cluster_->closeWatches();
  EXPECT_TRUE(watch.waitEnded());
}

TEST_F(ApiTest, StalledWatchesSendNothingUntilClosed) {
  // Set before the watch is opened, since the stall has to hold from the first byte.
  cluster_->faults().setStallWatches(true);
  WatchReader watch(client(), std::string(kKsPath) + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=1");
  // The stream is stalled from its start: once the server has it, the fault can go.
  auto started = [&] {
    // A stalled stream gives the reader no event to wait for, so the server's request log has to
    // tell when the watch has arrived.
    for (const auto& r : cluster_->requests()) {
      if (r.served == "watch") return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + kPatience; !started();) {
    // Fails the test once kPatience is over, so that a watch which does not arrive cannot keep the
    // loop running.
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(cluster_->create(kustomization("unseen")));
  cluster_->faults().setStallWatches(false);
  // Hung: past its timeout, neither the event, nor a bookmark, nor the end.
  std::this_thread::sleep_for(2s);
  // The two seconds slept are twice the watch's timeoutSeconds and ten bookmark intervals, so
  // silence here cannot just mean that the check came too early.
  EXPECT_EQ(watch.eventCount(), 0u);
  EXPECT_FALSE(watch.ended());
  cluster_->closeWatches();
  EXPECT_TRUE(watch.waitEnded());
}

TEST_F(ApiTest, RestartKeepsPortAndStateAndEndsWatches) {
  ASSERT_TRUE(cluster_->create(kustomization("a")));
  int port = cluster_->port();
  WatchReader watch(client(), std::string(kKsPath) + "?watch=true");
  // Makes sure the stream is open and delivering before the restart, so that the end seen below is
  // a cut stream and not a failed connection.
  ASSERT_TRUE(watch.waitForType("ADDED"));
  ASSERT_TRUE(cluster_->restart());
  EXPECT_TRUE(watch.waitEnded());
  EXPECT_EQ(cluster_->port(), port);
  EXPECT_EQ(getJson(std::string(kKsPath) + "/a")["metadata"]["name"], "a");

  cluster_->stop();
  EXPECT_FALSE(cluster_->running());
  // The result is false when no response came at all, unlike an error status, which would still
  // count as a result.
  EXPECT_FALSE(client()->Get("/api"));
  // restart() must also work on a cluster that is already stopped, not only on a running one.
  ASSERT_TRUE(cluster_->restart());
  EXPECT_EQ(getJson("/api")["kind"], "APIVersions");
}

TEST_F(ApiTest, InjectedFailuresLatencyAndWarnings) {
  FailureRule rule;
  // Two requests whose path contains the text below get the 503; the third is served normally
  // again.
  rule.count = 2;
  rule.status = 503;
  rule.pathContains = "/kustomizations";
  cluster_->failRequests(rule);
  auto c = client();
  // This request must not use up the rule either: the loop after it still expects both failures.
  EXPECT_EQ(c->Get("/api/v1/namespaces")->status, 200);  // other paths unaffected
  for (int i = 0; i < 2; ++i) {
    auto res = c->Get(kKsPath);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(json::parse(res->body)["reason"], "ServiceUnavailable");
  }
  EXPECT_EQ(c->Get(kKsPath)->status, 200);
  // The short form names no path, and here it applies to the next request, to /api.
  cluster_->failRequests(1, 500);
  auto failed = c->Get("/api");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(json::parse(failed->body)["reason"], "InternalError");

  cluster_->setWarnings({"deprecated thing"});
  // 299 is the code for a miscellaneous persistent warning in the HTTP Warning header, followed by
  // "-" for the agent and the quoted text. Kubernetes sends its deprecation notes in this form.
  EXPECT_EQ(c->Get("/api")->get_header_value("Warning"), "299 - \"deprecated thing\"");
  cluster_->setWarnings({});

  cluster_->setLatency(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Get("/api")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // a lower bound only
}

TEST_F(ApiTest, RequestLogRecordsWhatWasSentWithoutSecrets) {
  ASSERT_TRUE(cluster_->create(kustomization("a")));
  // Empties the log so that the patch below is its only entry.
  cluster_->clearRequests();
  auto c = client();
  // Headers is a multimap, so the two groups go out as two header lines.
  httplib::Headers headers = {{"Impersonate-User", "jane"},
                              {"Impersonate-Group", "devs"},
                              {"Impersonate-Group", "ops"},
                              {"Impersonate-Uid", "42"}};
  auto res = c->Patch(std::string(kKsPath) + "/a?fieldManager=quarnctl", headers,
                      R"({"metadata":{"annotations":{"k":"v"}}})", "application/merge-patch+json");
  ASSERT_TRUE(res);
  auto log = cluster_->requests();
  ASSERT_EQ(log.size(), 1u);
  const RequestRecord& r = log[0];
  EXPECT_EQ(r.method, "PATCH");
  // The query is recorded apart from the path, without its question mark.
  EXPECT_EQ(r.path, std::string(kKsPath) + "/a");
  EXPECT_EQ(r.query, "fieldManager=quarnctl");
  EXPECT_EQ(r.contentType, "application/merge-patch+json");
  EXPECT_EQ(r.body, R"({"metadata":{"annotations":{"k":"v"}}})");
  EXPECT_EQ(r.status, 200);
  // The name is looked up in lower case on purpose, as header names ignore case. The record keeps
  // the scheme but not the token.
  EXPECT_EQ(r.header("authorization"), "Bearer <redacted>");
  EXPECT_EQ(r.header("Impersonate-User"), "jane");
  EXPECT_EQ(r.header("Impersonate-Uid"), "42");
  // Groups have a list of their own, in the order sent, because one value per header name could
  // not hold both.
  EXPECT_EQ(r.impersonateGroups, (std::vector<std::string>{"devs", "ops"}));
  cluster_->clearRequests();
  EXPECT_TRUE(cluster_->requests().empty());
}

TEST_F(ApiTest, ScenarioTypesCanBeGetOnlyOrForbidden) {
  ResourceType getOnly;
  getOnly.group = "example.com";
  getOnly.version = "v1";
  getOnly.resource = "widgets";
  getOnly.kind = "Widget";
  // A type without the list verb has to answer a list request with 405, as a method that does not
  // exist there.
  getOnly.verbs = {"get"};
  // The copy keeps group and version, so both types appear in one discovery list, which is why two
  // resources are expected at the end.
  ResourceType hidden = getOnly;
  hidden.resource = "gadgets";
  hidden.kind = "Gadget";
  hidden.verbs = {"get", "list", "watch"};
  // These verbs are among those the type offers, but the caller may not use them: the answer is
  // 403, not the 405 that a missing verb gives.
  hidden.forbiddenVerbs = {"list", "watch"};
  cluster_->addType(getOnly);
  cluster_->addType(hidden);
  ASSERT_TRUE(cluster_->create(
      {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}, {"namespace", "ns"}}}}));
  json widget = getJson("/apis/example.com/v1/namespaces/ns/widgets/w");
  EXPECT_EQ(widget["kind"], "Widget");
  auto c = client();
  EXPECT_EQ(c->Get("/apis/example.com/v1/namespaces/ns/widgets")->status, 405);
  auto forbidden = c->Get("/apis/example.com/v1/namespaces/ns/gadgets");
  EXPECT_EQ(forbidden->status, 403);
  EXPECT_EQ(json::parse(forbidden->body)["reason"], "Forbidden");
  EXPECT_EQ(getJson("/apis/example.com/v1")["resources"].size(), 2u);
}

TEST_F(ApiTest, FluxDefinitionsCanBeUnlabelledOrAbsent) {
  const std::string path =
      "/apis/apiextensions.k8s.io/v1/customresourcedefinitions?labelSelector=app.kubernetes.io%2Fpart-of%3Dflux";
  json labelled = getJson(path);
  std::set<std::string> names;
  for (auto& item : labelled["items"]) names.insert(item["metadata"]["name"]);
  // Compared as a set, so that the order of the items does not matter.
  EXPECT_EQ(names, (std::set<std::string>{
                       "kustomizations.kustomize.toolkit.fluxcd.io", "helmreleases.helm.toolkit.fluxcd.io",
                       "gitrepositories.source.toolkit.fluxcd.io", "helmrepositories.source.toolkit.fluxcd.io",
                       "helmcharts.source.toolkit.fluxcd.io", "ocirepositories.source.toolkit.fluxcd.io",
                       "buckets.source.toolkit.fluxcd.io", "externalartifacts.source.toolkit.fluxcd.io"}));
  // The definitions stay but lose their label: the selector finds none, while the full list still
  // has all eight.
  cluster_->setFluxCRDs(true, false);
  EXPECT_EQ(getJson(path)["items"].size(), 0u);
  EXPECT_EQ(getJson("/apis/apiextensions.k8s.io/v1/customresourcedefinitions")["items"].size(), 8u);
  // Now the definitions themselves are gone, so the unfiltered list is empty too.
  cluster_->setFluxCRDs(false);
  EXPECT_EQ(getJson("/apis/apiextensions.k8s.io/v1/customresourcedefinitions")["items"].size(), 0u);
}

// What each Flux release serves, as discovery, the CRDs and requests show it.
TEST_F(ApiTest, EachFluxProfileServesWhatItsReleaseServes) {
  using Resources = std::set<std::string>;
  // The two maps must agree: each version listed for a group needs an entry under "group/version",
  // because the expected CRDs are worked out from both.
  struct Case {
    std::string profile;
    // Per group: its versions in discovery order, the preferred one first.
    std::map<std::string, std::vector<std::string>> versions;
    // Per "group/version": the Flux resources served there.
    std::map<std::string, Resources> resources;
    std::vector<std::string> unserved;  // paths under versions the release lacks
  };
  const std::string ks = "kustomize.toolkit.fluxcd.io", hr = "helm.toolkit.fluxcd.io", src = "source.toolkit.fluxcd.io";
  const Resources gaSources = {"gitrepositories", "helmrepositories", "helmcharts",
                               "ocirepositories", "buckets",          "externalartifacts"};
  // The same sources without externalartifacts, which only the "current" case expects.
  const Resources betaSources = {"gitrepositories", "helmrepositories", "helmcharts", "ocirepositories", "buckets"};
  const std::vector<Case> cases = {
      {"current",
       {{ks, {"v1"}}, {hr, {"v2"}}, {src, {"v1"}}},
       {{ks + "/v1", {"kustomizations"}}, {hr + "/v2", {"helmreleases"}}, {src + "/v1", gaSources}},
       {"/apis/helm.toolkit.fluxcd.io/v2beta2/namespaces/apps/helmreleases", "/apis/helm.toolkit.fluxcd.io/v2beta1",
        "/apis/kustomize.toolkit.fluxcd.io/v1beta2",
        "/apis/source.toolkit.fluxcd.io/v1beta2/namespaces/flux-system/ocirepositories/x"}},
      {"2.5",
       {{ks, {"v1", "v1beta2"}}, {hr, {"v2", "v2beta2", "v2beta1"}}, {src, {"v1", "v1beta2"}}},
       {{ks + "/v1", {"kustomizations"}},
        {ks + "/v1beta2", {"kustomizations"}},
        {hr + "/v2", {"helmreleases"}},
        {hr + "/v2beta2", {"helmreleases"}},
        {hr + "/v2beta1", {"helmreleases"}},
        {src + "/v1", {"gitrepositories", "helmrepositories", "helmcharts"}},
        {src + "/v1beta2", betaSources}},
       {"/apis/source.toolkit.fluxcd.io/v1beta1/namespaces/flux-system/gitrepositories"}},
      {"2.2",
       {{ks, {"v1", "v1beta2"}}, {hr, {"v2beta2", "v2beta1"}}, {src, {"v1", "v1beta2"}}},
       {{ks + "/v1", {"kustomizations"}},
        {ks + "/v1beta2", {"kustomizations"}},
        {hr + "/v2beta2", {"helmreleases"}},
        {hr + "/v2beta1", {"helmreleases"}},
        {src + "/v1", {"gitrepositories"}},
        {src + "/v1beta2", betaSources}},
       {"/apis/helm.toolkit.fluxcd.io/v2/namespaces/apps/helmreleases", "/apis/helm.toolkit.fluxcd.io/v2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Options o = smallOptions();
    o.fluxProfile = c.profile;
    // Replaces the cluster for each profile, so the count of unserved requests checked at the end
    // starts anew.
    startCluster(o);

    for (const auto& [group, versions] : c.versions) {
      SCOPED_TRACE(group);
      json g = getJson("/apis/" + group);
      std::vector<std::string> served;
      for (auto& v : g["versions"]) served.push_back(v["version"]);
      // Vectors compare in order, so this checks the discovery order as well as the set of
      // versions.
      EXPECT_EQ(served, versions);
      EXPECT_EQ(g["preferredVersion"]["version"], versions.front());
    }
    for (const auto& [groupVersion, expected] : c.resources) {
      Resources served;
      json list = getJson("/apis/" + groupVersion);
      for (auto& r : list["resources"]) {
        std::string name = r["name"];
        // Names with a slash are subresources such as kustomizations/status, which the expected
        // sets leave out.
        if (name.find('/') == std::string::npos) served.insert(name);
      }
      EXPECT_EQ(served, expected) << groupVersion;
    }

    // Each CRD lists the versions that serve its resource, newest (the
    // storage version) first; kinds the release lacks have none.
    std::map<std::string, std::vector<std::string>> expectedCrds;
    for (const auto& [group, versions] : c.versions) {
      for (const auto& v : versions) {
        // Turns the table round, from resources per version to versions per resource. For "2.5",
        // helmreleases collects v2, v2beta2 and v2beta1, while buckets gets only v1beta2, as v1
        // does not list it. at() throws if a case lacks the entry.
        for (const auto& r : c.resources.at(group + "/" + v)) expectedCrds[r + "." + group].push_back(v);
      }
    }
    std::map<std::string, std::vector<std::string>> crds;
    json crdList = getJson(
        "/apis/apiextensions.k8s.io/v1/customresourcedefinitions?labelSelector=app.kubernetes.io%2Fpart-of%3Dflux");
    for (auto& crd : crdList["items"]) {
      // The lookup makes an entry even for a CRD without versions, so such a CRD shows up as a
      // difference in the comparison below.
      auto& versions = crds[crd["metadata"]["name"]];
      for (auto& v : crd["spec"]["versions"]) {
        versions.push_back(v["name"]);
        // Right after the push the size is 1 only for the first version, so that one must be
        // marked as storage and the later ones must not.
        EXPECT_EQ(v["storage"], versions.size() == 1) << crd["metadata"]["name"] << " " << v["name"];
      }
    }
    EXPECT_EQ(crds, expectedCrds);

    // Requests to a version the release lacks are 404 whatever the verb,
    // and counted; others are not.
    auto client = this->client();
    // Neither this served path nor the unknown group below may add to the count of unserved
    // versions.
    EXPECT_EQ(client->Get(kKsPath)->status, 200);
    EXPECT_EQ(client->Get("/apis/unknown.example.com/v1")->status, 404);
    for (const auto& path : c.unserved) {
      getJson(path, 404);
      EXPECT_EQ(client->Post(path, "{}", "application/json")->status, 404) << path;
    }
    // Each path is asked for twice, once with GET and once with POST. For "current", with four
    // paths, that makes 8.
    EXPECT_EQ(cluster_->unservedVersionRequests(), 2 * c.unserved.size());
    if (!c.unserved.empty()) {
      // Paths are recorded in the order of the requests, so the first one asked for is at the
      // front.
      EXPECT_EQ(cluster_->unservedVersionPaths().front(), c.unserved.front());
    }
  }
}

// An object is one object at every version that serves it.
TEST_F(ApiTest, FluxObjectsShareOneStorageAcrossServedVersions) {
  Options o = smallOptions();
  o.fluxProfile = "2.5";
  startCluster(o);
  // Created through a version that is not the preferred one, and without a namespace in the body,
  // so the path has to supply it.
  auto created = client()->Post("/apis/helm.toolkit.fluxcd.io/v2beta2/namespaces/apps/helmreleases",
                                R"({"apiVersion":"helm.toolkit.fluxcd.io/v2beta2","kind":"HelmRelease",)"
                                R"("metadata":{"name":"web"},"spec":{"interval":"5m"}})",
                                "application/json");
  ASSERT_EQ(created->status, 201) << created->body;
  for (const char* version : {"v2", "v2beta2", "v2beta1"}) {
    json got = getJson(std::string("/apis/helm.toolkit.fluxcd.io/") + version + "/namespaces/apps/helmreleases/web");
    // The version in the answer follows the path that was asked, not the one used to create the
    // object.
    EXPECT_EQ(got["apiVersion"], std::string("helm.toolkit.fluxcd.io/") + version);
    EXPECT_EQ(got["spec"]["interval"], "5m");
  }
}

// Set-up (scenarios, in-process calls) stores a Flux object named at an
// unserved version at the served one; a client's request is never
// translated.
TEST_F(ApiTest, SetUpTakesUnservedFluxVersionsButClientsDoNot) {
  ASSERT_TRUE(cluster_->load(R"(
apiVersion: helm.toolkit.fluxcd.io/v2beta2
kind: HelmRelease
metadata: {name: old, namespace: apps}
spec: {interval: 5m}
---
apiVersion: source.toolkit.fluxcd.io/v1beta2
kind: OCIRepository
metadata: {name: charts, namespace: flux-system}
spec: {url: "oci://ghcr.io/example/charts"}
)"));
  EXPECT_EQ(getJson("/apis/helm.toolkit.fluxcd.io/v2/namespaces/apps/helmreleases/old")["apiVersion"],
            "helm.toolkit.fluxcd.io/v2");
  EXPECT_EQ(getJson("/apis/source.toolkit.fluxcd.io/v1/namespaces/flux-system/ocirepositories/charts")["kind"],
            "OCIRepository");
  // Loading a scenario is not a client request, so the old versions it names are not counted.
  EXPECT_EQ(cluster_->unservedVersionRequests(), 0u);

  // The body names v2beta2 on the v2 path: the server does not guess.
  auto posted = client()->Post("/apis/helm.toolkit.fluxcd.io/v2/namespaces/apps/helmreleases",
                               R"({"apiVersion":"helm.toolkit.fluxcd.io/v2beta2","kind":"HelmRelease",)"
                               R"("metadata":{"name":"new"}})",
                               "application/json");
  EXPECT_EQ(posted->status, 400);

  // A scenario may choose the release; an unknown one is refused.
  ASSERT_TRUE(cluster_->load("apiVersion: testcluster.quarnctl.io/v1\nkind: Scenario\nfluxProfile: 2.2\n"));
  // The scenario writes 2.2 without quotes, which YAML could read as a number; it still has to
  // arrive as the text "2.2".
  EXPECT_EQ(cluster_->fluxProfile(), "2.2");
  // The object loaded under the previous profile survives the switch and is now served at v2beta2,
  // which that profile did not serve.
  EXPECT_EQ(getJson("/apis/helm.toolkit.fluxcd.io/v2beta2/namespaces/apps/helmreleases/old")["metadata"]["name"],
            "old");
  auto unknown = cluster_->load("apiVersion: testcluster.quarnctl.io/v1\nkind: Scenario\nfluxProfile: \"2.9\"\n");
  ASSERT_FALSE(unknown);
  // The message has to name the rejected profile, so that the author of a scenario can see what to
  // correct.
  EXPECT_NE(unknown.error().message().find("unknown Flux profile \"2.9\""), std::string::npos)
      << unknown.error().message();
  Options bad = smallOptions();
  bad.fluxProfile = "latest";
  // A bad name in the options makes the start itself fail, where a bad scenario only fails its
  // load.
  EXPECT_FALSE(Cluster::start(bad));
}

TEST_F(ApiTest, HundredsOfWatchesAndRequestsCoexist) {
  // Replaces the cluster from SetUp, whose 64 threads are fewer than the 150 watches opened below.
  startCluster(Options{});  // the default pool
  constexpr int kWatches = 150;
  std::vector<std::unique_ptr<WatchReader>> watches;
  for (int i = 0; i < kWatches; ++i) {
    // Held by pointer because a reader cannot be moved: its thread keeps using the object's
    // address and its mutex.
    watches.push_back(std::make_unique<WatchReader>(client(), std::string(kKsPath) + "?watch=true"));
  }
  // Short requests must still be answered while the watches are being opened and held.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client()->Get("/api")->status, 200);
  // Watches that are not connected yet need no waiting for: without a resourceVersion they get the
  // object as ADDED when they start.
  ASSERT_TRUE(cluster_->create(kustomization("everyone-sees-this")));
  for (auto& w : watches) {
    auto e = w->waitForType("ADDED");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["object"]["metadata"]["name"], "everyone-sees-this");
  }
  // Ends the streams before the readers are destroyed, since each destructor joins its thread.
  cluster_->closeWatches();
  for (auto& w : watches) EXPECT_TRUE(w->waitEnded());
}

TEST(BundledScenarioTest, EveryScenarioFileLoads) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUARNCTL_SOURCE_DIR "/testcluster/scenarios")) {
    if (entry.path().extension() != ".yaml" && entry.path().extension() != ".json") continue;
    ++files;
    Options o;
    o.threads = 16;
    // Each file gets an empty cluster, so no scenario can depend on, or clash with, the objects of
    // another.
    auto cluster = Cluster::start(o);
    ASSERT_TRUE(cluster);
    auto loaded = (*cluster)->loadFile(entry.path().string());
    EXPECT_TRUE(loaded) << entry.path() << ": " << (loaded ? "" : loaded.error().message());
  }
  // Without this bound, a wrong or empty folder would pass, as the loop would check nothing.
  EXPECT_GE(files, 4);
}

TEST_F(ApiTest, PlainHttpServesToo) {
  Options o = smallOptions();
  o.tls = false;
  // Runs beside the HTTPS cluster from SetUp, on a port of its own.
  auto plain = Cluster::start(o);
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->url().starts_with("http://127.0.0.1:"));
  httplib::Client c("127.0.0.1", (*plain)->port());
  // Turning TLS off does not turn authentication off: without the token the answer is still 401.
  EXPECT_EQ(c.Get("/api")->status, 401);
  c.set_bearer_token_auth((*plain)->token());
  EXPECT_EQ(c.Get("/api")->status, 200);
}

}  // namespace
}  // namespace quarnctl::testcluster
