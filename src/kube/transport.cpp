#include "kube/transport.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kube/credentials.h"
#include "kube/limits.h"
#include "kube/proxy.h"
#include "kube/rate_limiter.h"
#include "kube/server_url.h"
#include "util/base64.h"
#include "util/logger.h"
#include "util/text.h"

namespace quarnctl::kube {

using util::Error;
using util::ErrorKind;
using util::fail;
using util::Result;

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return a == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How long the transport thread sleeps when nothing happens: short enough
// that a cancelled context aborts its request within 100 ms.
constexpr auto kCancelPoll = std::chrono::milliseconds(40);

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  util::ContextPtr ctx;
  Request request;
  std::string url;
  std::promise<Result<Response>> promise;
  Response response;
  bool headersDone = false;
  bool bodyTooLarge = false;  // the body passed kMaxResponseBodyBytes: aborted
  bool sentAgain = false;     // once, on a new connection (see worthSendingAgain)
  bool paused = false;        // the stream's reader was full (Request::full)
  util::Clock::time_point notBefore;
  // Connecting, the TLS handshake and the response headers must be done by
  // then, streams included (whose bodies may last for ever).
  util::Clock::time_point headersDeadline = util::Clock::time_point::max();
  bool viaProxy = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Secrets handed to curl as blobs/headers are kept here only for the
  // transfer's lifetime.
  AuthInfo auth;
  WarningHandler* warnings = nullptr;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Transport errors name the method in title case: "Get \"https://...\": EOF".
std::string titleCaseMethod(std::string_view method) {
  std::string m = util::toLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// "299 - \"text\"" (several may be joined by commas).
void handleWarnings(const std::string& value, const WarningHandler& handler) {
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    size_t sp = value.find(' ', i);
    if (sp == std::string::npos) break;
    int code = std::atoi(value.substr(i, sp - i).c_str());
    size_t sp2 = value.find(' ', sp + 1);
    if (sp2 == std::string::npos) break;
    std::string agent = value.substr(sp + 1, sp2 - sp - 1);
    size_t q = value.find('"', sp2);
    if (q == std::string::npos) break;
    std::string text;
    size_t j = q + 1;
    for (; j < value.size() && value[j] != '"'; ++j) {
      if (value[j] == '\\' && j + 1 < value.size()) ++j;
      text += value[j];
    }
    i = j + 1;
    // A date may follow the text: skip to the next comma.
    while (i < value.size() && value[i] != ',') ++i;
    if (handler) {
      handler(code, agent, text);
    } else {
      util::logf("Warning: {}", text);
    }
  }
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after 100-continue): start over.
    t->response.headers.clear();
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->headersDone = true;
      if (t->request.onHeaders) t->request.onHeaders();
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = util::toLower(line.substr(0, colon));
  std::string_view value = util::trim(line.substr(colon + 1));
  if (name == "warning") handleWarnings(std::string(value), t->warnings ? *t->warnings : WarningHandler());
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->request.onData) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) {
      if (t->request.full && t->request.full()) {
        // curl keeps the chunk and hands it over again once resumed.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->request.onData(std::string_view(data, len));
      return len;
    }
  }
  if (len > kMaxResponseBodyBytes - t->response.body.size()) {
    t->bodyTooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

std::string hostPortOf(const std::string& url) {
  auto parsed = parseServerURL(url);
  return parsed ? parsed->hostPort() : url;
}

// "connection refused" as Go words it from errno.
std::string connectReason(CURL* easy, const std::string& fallback) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  std::string reason = osErrno ? std::strerror(static_cast<int>(osErrno)) : fallback;
  return util::toLower(reason);
}

// Transport failures read like Go's net/http ones, which users know from
// kubectl: `Get "https://...": dial tcp 127.0.0.1:1: connect: connection
// refused`. A failure to reach the proxy says so, rather than blaming the
// API server. Passwords in the URLs are never shown.
Error transportError(Transfer& t, CURLcode code, const std::string& proxy) {
  std::string prefix = fmt::format("{} \"{}\": ", titleCaseMethod(t.request.method), t.url);
  if (t.bodyTooLarge) {
    // Not worth retrying: the same request would meet the same body.
    return Error(prefix + fmt::format("response body larger than {} bytes", kMaxResponseBodyBytes));
  }
  std::string detail = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
  ErrorKind kind = ErrorKind::Unavailable;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (t.viaProxy) {
        detail =
            fmt::format("proxyconnect tcp: dial tcp {}: connect: {}", hostPortOf(proxy), connectReason(t.easy, detail));
      } else {
        detail = fmt::format("dial tcp {}: connect: {}", hostPortOf(t.url), connectReason(t.easy, detail));
        if (detail.ends_with("connection refused")) detail += " - did you specify the right host or port?";
      }
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      detail = fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", hostPortOf(proxy));
      break;
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string hp = hostPortOf(t.url);
      detail = fmt::format("dial tcp: lookup {}: no such host", hp.substr(0, hp.rfind(':')));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT: {
      kind = ErrorKind::DeadlineExceeded;
      curl_off_t connected = 0, handshaken = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (connected == 0) {
        detail = fmt::format("dial tcp {}: i/o timeout", hostPortOf(t.url));
      } else if (handshaken == 0 && t.url.starts_with("https")) {
        detail = "net/http: TLS handshake timeout";
      } else if (!t.headersDone) {
        detail = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      } else {
        detail = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
      }
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION: detail = "tls: failed to verify certificate: " + detail; break;
    default: break;
  }
  return Error(prefix + detail, kind);
}

// A server may drop a connection just as a request goes out on it: a
// kept-alive one whose idle timeout ran out, or a new one when it is busy.
// The request then fails on sending or reading, with nothing back. A read is
// sent once more, on a new connection, as kubectl retries a GET after a reset
// or an early EOF; a write is not, as the server may have acted on it.
bool worthSendingAgain(const Transfer& t, CURLcode code) {
  if (t.sentAgain || (t.ctx && t.ctx->done())) return false;
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
  if (t.request.method != "GET" && t.request.method != "HEAD") return false;
  long headerBytes = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headerBytes);
  return headerBytes == 0 && !t.headersDone;
}

}  // namespace

struct Transport::Impl {
  Config config;
  std::shared_ptr<Credentials> credentials;
  RateLimiter limiter;
  // tls-server-name: connect to the real host, verify the name. curl reads
  // the list without copying it, so it lives as long as the transport.
  curl_slist* connectTo = nullptr;
  std::string urlBase;
  // The Host header when the URL curl is given names another host.
  std::string hostHeader;
  // The proxy every request goes through; "" for none.
  std::string proxy;

  CURLM* multi = nullptr;
  // Shared with the wakers handed out, which may outlive the transport.
  struct Waker {
    std::mutex mutex;
    CURLM* multi = nullptr;  // null once the transport is gone
  };
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::thread thread;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> pending;  // guarded by mutex
  std::list<std::unique_ptr<Transfer>> waiting;   // thread only: held back by the rate limiter
  std::list<std::unique_ptr<Transfer>> active;    // thread only

  explicit Impl(const Config& c) : config(c), credentials(c.credentials()), limiter(c.qps, c.burst) {
    urlBase = config.host;
    proxy = !config.proxyURL.empty() ? config.proxyURL : proxyForURL(config.host, ProxyEnvironment::fromProcess());
    auto server = parseServerURL(config.host);
    if (!config.tlsServerName.empty() && config.secure() && server) {
      // curl has no SNI name apart from the URL's host: address the server
      // by the TLS name, tell curl where that name really connects, and keep
      // the URL's host in the Host header, as kubectl does.
      std::string hp = server->hostPort();
      std::string port = hp.substr(hp.rfind(':') + 1);
      std::string host = server->host.find(':') != std::string::npos ? "[" + server->host + "]" : server->host;
      connectTo =
          curl_slist_append(nullptr, fmt::format("{}:{}:{}:{}", config.tlsServerName, port, host, port).c_str());
      std::string user = server->userinfo.empty() ? "" : server->userinfo + "@";
      urlBase = server->scheme + "://" + user + config.tlsServerName + ":" + port + server->path;
      hostHeader = server->authority();
    }
  }

  // The URL of a request as messages show it: without a password.
  std::string displayURL(std::string_view path) const { return redactURL(config.host + std::string(path)); }

  Result<std::unique_ptr<Transfer>> prepare(const util::ContextPtr& ctx, Request request) {
    auto auth = credentials->current(config, ctx);
    if (!auth) {
      return fail(Error(fmt::format("{} \"{}\": {}", titleCaseMethod(request.method), displayURL(request.path),
                                    auth.error().message()),
                        auth.error()));
    }
    auto t = std::make_unique<Transfer>();
    t->ctx = ctx;
    t->request = std::move(request);
    t->url = displayURL(t->request.path);
    t->auth = std::move(*auth);
    t->warnings = &config.warningHandler;
    t->easy = curl_easy_init();
    if (!t->easy) return fail("curl_easy_init failed");
    CURL* e = t->easy;
    std::string url = urlBase + t->request.path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!config.disableCompression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Connecting (TLS handshake included) takes at most 30 s, as Go's
    // dialer allows, and never longer than the request timeout.
    auto millis = [](util::Duration d) {
      return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    util::Duration connectTimeout = std::chrono::seconds(30);
    if (config.timeout.count() > 0) connectTimeout = std::min(connectTimeout, config.timeout);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(connectTimeout));
    util::Duration timeout = t->request.timeout.count() == 0 ? config.timeout : t->request.timeout;
    if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(timeout));
    // TLS material stays in memory: blobs are copied by curl, never written.
    if (config.insecure) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!config.caData.empty()) {
      curl_blob blob{config.caData.data(), config.caData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!t->auth.certData.empty()) {
      curl_blob cert{t->auth.certData.data(), t->auth.certData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!t->auth.keyData.empty()) {
      curl_blob key{t->auth.keyData.data(), t->auth.keyData.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    // The proxy is chosen above, as kubectl chooses it; curl's own reading
    // of the environment (which would proxy loopback servers) is off.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    t->viaProxy = !proxy.empty();

    curl_slist* h = nullptr;
    auto add = [&h](const std::string& line) { h = curl_slist_append(h, line.c_str()); };
    add("Accept: " + t->request.accept);
    add("User-Agent: " + (config.userAgent.empty() ? defaultUserAgent() : config.userAgent));
    add("Expect:");
    if (!hostHeader.empty()) add("Host: " + hostHeader);
    if (!t->auth.bearerToken.empty()) {
      add("Authorization: Bearer " + t->auth.bearerToken);
    } else if (!t->auth.basicAuth.empty()) {
      add("Authorization: Basic " + util::base64Encode(t->auth.basicAuth));
    }
    if (!config.impersonate.user.empty()) add("Impersonate-User: " + config.impersonate.user);
    if (!config.impersonate.uid.empty()) add("Impersonate-Uid: " + config.impersonate.uid);
    for (const auto& g : config.impersonate.groups) add("Impersonate-Group: " + g);
    for (const auto& [key, values] : config.impersonate.extra) {
      char* escaped = curl_easy_escape(e, key.c_str(), static_cast<int>(key.size()));
      for (const auto& v : values) add(fmt::format("Impersonate-Extra-{}: {}", escaped ? escaped : key, v));
      curl_free(escaped);
    }
    if (!t->request.contentType.empty()) add("Content-Type: " + t->request.contentType);
    t->headers = h;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);

    const std::string& m = t->request.method;
    if (m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    t->notBefore = limiter.reserve();
    return t;
  }

  std::future<Result<Response>> enqueue(std::unique_ptr<Transfer> t) {
    auto future = t->promise.get_future();
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
    return future;
  }

  void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    if (t->request.onComplete) t->request.onComplete();
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<int>(status);
      t->promise.set_value(std::move(t->response));
    } else {
      t->promise.set_value(fail(transportError(*t, code, proxy)));
    }
  }

  void abort(std::unique_ptr<Transfer> t, const Error& why) {
    if (t->request.onComplete) t->request.onComplete();
    t->promise.set_value(
        fail(Error(fmt::format("{} \"{}\": {}", titleCaseMethod(t->request.method), t->url, why.message()), why)));
  }

  void run() {
    while (!stopping.load()) {
      {
        std::lock_guard lock(mutex);
        while (!pending.empty()) {
          waiting.push_back(std::move(pending.front()));
          pending.pop_front();
        }
      }
      auto now = util::Clock::now();
      auto nextStart = now + std::chrono::seconds(1);
      for (auto it = waiting.begin(); it != waiting.end();) {
        Transfer& t = **it;
        if (t.ctx && t.ctx->done()) {
          abort(std::move(*it), *t.ctx->err());
          it = waiting.erase(it);
        } else if (t.notBefore <= now) {
          if (config.timeout.count() > 0) t.headersDeadline = now + config.timeout;
          curl_multi_add_handle(multi, t.easy);
          active.push_back(std::move(*it));
          it = waiting.erase(it);
        } else {
          nextStart = std::min(nextStart, t.notBefore);
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* e = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, e);
        for (auto it = active.begin(); it != active.end(); ++it) {
          if ((*it)->easy == e) {
            if (worthSendingAgain(**it, code)) {
              Transfer& t = **it;
              t.sentAgain = true;
              t.response.headers.clear();
              t.errbuf[0] = 0;
              curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
              curl_multi_add_handle(multi, e);
              break;
            }
            finish(std::move(*it), code);
            active.erase(it);
            break;
          }
        }
      }
      bool cancellable = false;
      now = util::Clock::now();
      for (auto it = active.begin(); it != active.end();) {
        Transfer& t = **it;
        if (t.paused && !t.request.full()) {
          t.paused = false;
          // May deliver the held chunk at once, and pause again.
          curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        bool late = !t.headersDone && now >= t.headersDeadline;
        if ((t.ctx && t.ctx->done()) || late) {
          curl_multi_remove_handle(multi, t.easy);
          abort(std::move(*it),
                late ? Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                             ErrorKind::DeadlineExceeded)
                     : *t.ctx->err());
          it = active.erase(it);
          continue;
        }
        cancellable = cancellable || t.ctx != nullptr;
        if (!t.headersDone) nextStart = std::min(nextStart, t.headersDeadline);
        ++it;
      }
      if (!waiting.empty()) cancellable = true;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextStart - util::Clock::now());
      if (cancellable) wait = std::min<std::chrono::milliseconds>(wait, kCancelPoll);
      wait = std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    Error stopped("transport closed", ErrorKind::Canceled);
    for (auto& t : active) {
      curl_multi_remove_handle(multi, t->easy);
      abort(std::move(t), stopped);
    }
    active.clear();
    for (auto& t : waiting) abort(std::move(t), stopped);
    waiting.clear();
    std::lock_guard lock(mutex);
    for (auto& t : pending) abort(std::move(t), stopped);
    pending.clear();
  }

  ~Impl() {
    if (connectTo) curl_slist_free_all(connectTo);
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Transport>> Transport::create(const Config& config) {
  globalInit();
  if (config.host.empty()) return fail("invalid configuration: no server given");
  auto impl = std::make_unique<Impl>(config);
  impl->multi = curl_multi_init();
  if (!impl->multi) return fail("curl_multi_init failed");
  curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // The API server's HTTP/2 limit is 100 streams per connection; over
  // HTTP/1.1 this bounds the connections, and requests beyond it queue.
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 100L);
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 64L);
  impl->waker->multi = impl->multi;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "quarnctl-http");
    raw->run();
  });
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() {
  impl_->stopping = true;
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      // The last reference was dropped inside a callback on the transport
      // thread: it cannot join itself; let it leave and keep its state.
      impl_->thread.detach();
      (void)impl_.release();
      return;
    }
    impl_->thread.join();
  }
  {
    std::lock_guard lock(impl_->waker->mutex);
    impl_->waker->multi = nullptr;
  }
  curl_multi_cleanup(impl_->multi);
}

std::function<void()> Transport::waker() const {
  return [waker = impl_->waker] {
    std::lock_guard lock(waker->mutex);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  };
}

const Config& Transport::config() const { return impl_->config; }

std::string Transport::url(std::string_view path) const { return impl_->displayURL(path); }

std::future<Result<Response>> Transport::start(const util::ContextPtr& ctx, Request request) {
  Request retry = request;
  bool retryUnauthorized = request.retryUnauthorized;
  auto onComplete = request.onComplete;
  auto t = impl_->prepare(ctx, std::move(request));
  if (!t) {
    // A stream reader waits for onComplete: it must hear of this failure too.
    if (onComplete) onComplete();
    std::promise<Result<Response>> p;
    p.set_value(fail(t.error()));
    return p.get_future();
  }
  auto first = impl_->enqueue(std::move(*t));
  if (!retryUnauthorized) return first;
  // The wait (and the one retry after a 401, which may run an exec plugin)
  // happens in the caller's get(), never on the transport thread.
  return std::async(std::launch::deferred,
                    [impl = impl_.get(), ctx, retry = std::move(retry), first = std::move(first)]() mutable {
                      auto r = first.get();
                      if (r && r->status == 401 && impl->credentials->invalidate(impl->config)) {
                        auto again = impl->prepare(ctx, std::move(retry));
                        if (!again) return Result<Response>(fail(again.error()));
                        return impl->enqueue(std::move(*again)).get();
                      }
                      return r;
                    });
}

Result<Response> Transport::roundTrip(const util::ContextPtr& ctx, Request request) {
  return start(ctx, std::move(request)).get();
}

}  // namespace quarnctl::kube
