// HTTP(S) to one API server through libcurl. One thread drives a curl multi
// handle for all requests of a Transport: connections are reused, HTTP/2
// streams are multiplexed (at most 100 per connection), and any number of
// requests can be in flight without a thread each.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/config.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {

struct Request {
  std::string method = "GET";
  std::string path;  // path and query, appended to the host
  std::string body;
  std::string contentType;
  std::string accept = "application/json";
  // 0: the Config's timeout. Negative: no timeout (watch streams).
  util::Duration timeout{0};
  // For streams: called on the transport thread with each chunk of the body
  // as it arrives (the body is then not collected). Must not block.
  std::function<void(std::string_view chunk)> onData;
  // For streams: whether the reader holds as much as it takes for now. While
  // it does, the transfer is paused (TCP and HTTP/2 flow control then hold
  // the server back, instead of its bytes piling up in memory) and asked
  // again whenever the transport thread wakes: the reader calls the
  // transport's waker() once it made room.
  std::function<bool()> full;
  // Called on the transport thread once the final response's status line and
  // headers are in, before its body: the server has answered.
  std::function<void()> onHeaders;
  // Called on the transport thread once the request ended, however it ended
  // (before the future is ready), so that a stream reader need not block.
  std::function<void()> onComplete;
  // Retry once after a 401 with renewed credentials. Streams turn this off
  // and reconnect on their own.
  bool retryUnauthorized = true;
};

struct Response {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string header(std::string_view name) const;
};

class Transport {
 public:
  static util::Result<std::shared_ptr<Transport>> create(const Config& config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request, retrying once after a 401 when the credentials may
  // have changed. Blocks the calling thread. Transport failures (connection,
  // TLS, timeout, cancellation) are errors; any HTTP status is a Response.
  util::Result<Response> roundTrip(const util::ContextPtr& ctx, Request request);

  // Starts the request and returns at once. The future's get() waits for
  // the response and, after a 401, retries once the same way as roundTrip.
  // The future must not outlive the Transport.
  std::future<util::Result<Response>> start(const util::ContextPtr& ctx, Request request);

  // Wakes the transport thread, from any thread, also after the transport
  // is gone (it then does nothing): for stream readers that made room.
  std::function<void()> waker() const;

  const Config& config() const;
  // The full URL of a request path, for messages.
  std::string url(std::string_view path) const;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnctl::kube
