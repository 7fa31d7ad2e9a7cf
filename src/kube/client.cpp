/*
 * Turns calls on a resource type into HTTP requests on a shared Transport, and the answers into
 * JSON or errors. Single-object calls check the path, then go through send and decodeObject. Lists
 * are split in two: startList lets the transport fill a StreamBuffer, and finishList drains it
 * into a ListDecoder on the calling thread. listAll chains pages on top of list, while the async
 * calls send at once and decode when the future is read. Discovery uses the same transport and
 * serves the calls that name a kind instead of a resource.
 */
#include "kube/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/credentials.h"
#include "kube/errors.h"
#include "kube/list_decoder.h"
#include "kube/stream_buffer.h"
#include "kube/transport.h"
#include "util/json_fields.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;
using util::Result;

// Defaulted here and not in the header, which sees json only as a forward declaration; destroying
// or moving the vector of items needs the complete type.
ListResult::ListResult() = default;
ListResult::~ListResult() = default;
ListResult::ListResult(ListResult&&) noexcept = default;
ListResult& ListResult::operator=(ListResult&&) noexcept = default;

namespace {

// Keeps the unreserved URL characters and writes other bytes as %XX, so "a=b,c" becomes
// "a%3Db%2Cc" and its '=' cannot be taken for part of the query's own syntax.
std::string escapeQuery(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The status comes first, because a failed request's body describes the error and is left to
// errorFromResponse. The third argument of json::parse turns exceptions off, so bad JSON shows up
// as a discarded value.
Result<json> decodeObject(const Response& r) {
  if (r.status < 200 || r.status > 299) return fail(errorFromResponse(r));
  auto j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return fail(fmt::format("invalid JSON in the server's response ({} bytes)", r.body.size()));
  return j;
}

// One request whose answer is an object.
Result<json> send(Transport& transport, const util::ContextPtr& ctx, std::string method, std::string path,
                  std::string body = {}, std::string_view contentType = "application/json") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  // Without a body the content type stays unset too, as a GET has nothing to describe.
  if (!body.empty()) {
    req.body = std::move(body);
    req.contentType = std::string(contentType);
  }
  auto r = transport.roundTrip(ctx, std::move(req));
  if (!r) return fail(r.error());
  return decodeObject(*r);
}

// The path of one object (`named`) or of a collection. Names no object can
// have in a path are refused before anything is sent.
Result<std::string> checkedPath(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                                bool named) {
  // An empty namespace is allowed and passes unchecked, for cluster-scoped resources and for lists
  // across namespaces.
  if (!ns.empty()) {
    if (auto st = checkPathSegment("namespace", ns); !st) return fail(st.error());
  }
  if (named) {
    if (name.empty()) return fail("resource name may not be empty", util::ErrorKind::Invalid);
    if (auto st = checkPathSegment("resource name", name); !st) return fail(st.error());
  }
  return resourcePath(gvr, ns, name);
}

std::string withQuery(std::string path, const std::string& query) {
  if (!query.empty()) path += "?" + query;
  return path;
}

}  // namespace

// Empty values and a limit of 0 are left out, so default options give an empty string and
// withQuery then adds no "?". A label selector "a=b" with limit 500 gives
// "labelSelector=a%3Db&limit=500".
std::string listQuery(const ListOptions& o) {
  std::string q;
  auto add = [&q](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    if (!q.empty()) q += '&';
    q += k;
    q += '=';
    q += escapeQuery(v);
  };
  add("labelSelector", o.labelSelector);
  add("fieldSelector", o.fieldSelector);
  if (o.limit > 0) add("limit", std::to_string(o.limit));
  add("continue", o.continueToken);
  add("resourceVersion", o.resourceVersion);
  return q;
}

// Feeds the whole body as a single chunk to the decoder that streamed lists use, so both ways give
// the same items and errors.
Result<ListResult> decodeList(std::string_view body) {
  ListDecoder decoder;
  if (auto st = decoder.feed(body); !st) return fail(st.error());
  return decoder.finish();
}

// Lists are decoded while they arrive (on the caller's thread, the transport
// thread only moves bytes), so decoding overlaps the transfer.
struct Client::PendingList {
  // Path and timeout are kept because finishList may have to send the same request a second time.
  std::string path;
  util::Duration timeout{0};
  std::shared_ptr<StreamBuffer> buffer;
  std::future<Result<Response>> response;
};

// discovery_ is built from the member, as the parameter has been moved from by then. This relies
// on transport_ being declared before discovery_ in the class.
Client::Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)), discovery_(transport_) {}

Result<std::shared_ptr<Client>> Client::create(const Config& config) {
  auto t = Transport::create(config);
  if (!t) return fail(t.error());
  // Ownership by shared_ptr is required: listAsync calls shared_from_this.
  return std::make_shared<Client>(std::move(*t));
}

const Config& Client::config() const { return transport_->config(); }
Transport& Client::transport() { return *transport_; }
Discovery& Client::discovery() { return discovery_; }

Result<json> Client::get(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                         std::string_view name) {
  auto path = checkedPath(gvr, ns, name, true);
  if (!path) return fail(path.error());
  return send(*transport_, ctx, "GET", std::move(*path));
}

Result<ListResult> Client::list(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                const ListOptions& options) {
  auto path = checkedPath(gvr, ns, "", false);
  if (!path) return fail(path.error());
  return finishList(ctx, startList(ctx, withQuery(std::move(*path), listQuery(options)), options.timeout));
}

Result<ListResult> Client::list(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                const ListOptions& options, const ListItemSink& onItem) {
  auto path = checkedPath(gvr, ns, "", false);
  if (!path) return fail(path.error());
  return finishList(ctx, startList(ctx, withQuery(std::move(*path), listQuery(options)), options.timeout), onItem);
}

// The callbacks hold the buffer by shared_ptr, so it stays alive for whichever side ends last, the
// transport or the reader. The path is copied into the request, not moved, since `p` needs it for
// a retry.
Client::PendingList Client::startList(const util::ContextPtr& ctx, std::string path, util::Duration timeout) {
  PendingList p;
  p.path = std::move(path);
  p.timeout = timeout;
  p.buffer = std::make_shared<StreamBuffer>(StreamBuffer::kDefaultLimit, transport_->waker());
  Request req;
  req.path = p.path;
  req.timeout = timeout;
  req.onData = [b = p.buffer](std::string_view chunk) { b->append(chunk); };
  req.full = [b = p.buffer] { return b->full(); };
  req.onComplete = [b = p.buffer] { b->finish(); };
  req.retryUnauthorized = false;  // done below, with a fresh buffer
  p.response = transport_->start(ctx, std::move(req));
  return p;
}

// Decodes while bytes arrive and judges the answer only once the buffer is finished. The order of
// the checks then matters: a transport error first, next the retry after a 401, next any other
// HTTP error, and a decoding error last, so an HTTP failure wins over whatever the decoder made of
// the bytes.
Result<ListResult> Client::finishList(const util::ContextPtr& ctx, PendingList pending, const ListItemSink& onItem,
                                      bool retried) {
  ListDecoder decoder;
  if (onItem) decoder.streamItemsTo(onItem);
  util::Status decoded;
  std::string data;
  for (;;) {
    util::select({pending.buffer.get()});
    bool done = false;
    pending.buffer->take(data, done);
    // After a decoding error the loop goes on taking data without feeding it, so the buffer keeps
    // emptying and the transfer can still reach its end.
    if (decoded && !data.empty()) decoded = decoder.feed(data);
    if (done) break;
  }
  auto r = pending.response.get();
  if (!r) return fail(r.error());
  const Config& config = transport_->config();
  // Tried again only when invalidate returns true, and only once: the second call passes retried =
  // true. It also starts with a new decoder, so nothing from the refused answer is left in the
  // result.
  if (r->status == 401 && !retried && config.credentials()->invalidate(config)) {
    return finishList(ctx, startList(ctx, pending.path, pending.timeout), onItem, true);
  }
  if (r->status < 200 || r->status > 299) return fail(errorFromResponse(*r));
  if (!decoded) return fail(decoded.error());
  return decoder.finish();
}

Result<ListResult> Client::listAll(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                   ListOptions options) {
  if (options.limit <= 0) options.limit = 500;
  // A token set by the caller is dropped, as the listing has to begin at the first page.
  options.continueToken.clear();
  ListResult all;
  bool first = true;
  for (;;) {
    auto page = list(ctx, gvr, ns, options);
    if (!page) {
      // An expired continue token: the snapshot is gone, read it whole.
      if (!first && util::isGone(page.error())) {
        // The pages gathered so far are discarded, not mixed with the new read. With limit 0 the
        // answer comes unpaged, so no token can expire again. A Gone error on the first page is
        // returned as it is, since no token was in play.
        ListOptions whole = options;
        whole.limit = 0;
        whole.continueToken.clear();
        return list(ctx, gvr, ns, whole);
      }
      return page;
    }
    // Later pages continue the snapshot of the first one, so its version stands for the whole
    // list.
    if (first) all.resourceVersion = page->resourceVersion;
    first = false;
    // Takes over the first page's vector whole, which spares a single-page list the item-by-item
    // move.
    if (all.items.empty()) {
      all.items = std::move(page->items);
    } else {
      all.items.insert(all.items.end(), std::make_move_iterator(page->items.begin()),
                       std::make_move_iterator(page->items.end()));
    }
    if (page->continueToken.empty()) return all;
    options.continueToken = page->continueToken;
  }
}

Result<json> Client::create(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                            const json& object) {
  // The path names the collection only; the object's name travels in the body and is not checked
  // here.
  auto path = checkedPath(gvr, ns, "", false);
  if (!path) return fail(path.error());
  return send(*transport_, ctx, "POST", std::move(*path), object.dump());
}

Result<json> Client::update(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                            const json& object) {
  // The name is taken from the object itself, so path and body agree. An empty one is refused by
  // checkedPath before anything is sent.
  std::string name = util::stringAt(object, {"metadata", "name"});
  auto path = checkedPath(gvr, ns, name, true);
  if (!path) return fail(path.error());
  return send(*transport_, ctx, "PUT", std::move(*path), object.dump());
}

Result<json> Client::patch(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                           std::string_view name, std::string_view patch, std::string_view contentType) {
  auto path = checkedPath(gvr, ns, name, true);
  if (!path) return fail(path.error());
  return send(*transport_, ctx, "PATCH", std::move(*path), std::string(patch), contentType);
}

// Does not use send, which would insist on a JSON answer: here any 2xx status is success, whatever
// the body holds.
util::Status Client::remove(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                            std::string_view name) {
  auto path = checkedPath(gvr, ns, name, true);
  if (!path) return fail(path.error());
  Request req;
  req.method = "DELETE";
  req.path = std::move(*path);
  auto r = transport_->roundTrip(ctx, std::move(req));
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return fail(errorFromResponse(*r));
  return {};
}

Result<json> Client::getObject(const util::ContextPtr& ctx, std::string_view apiVersion, std::string_view kind,
                               std::string_view ns, std::string_view name) {
  auto m = discovery_.mapping(ctx, apiVersion, kind);
  if (!m) return fail(m.error());
  return get(ctx, m->resource, m->namespaced ? ns : std::string_view(), name);
}

Result<bool> Client::isNamespaced(const util::ContextPtr& ctx, std::string_view apiVersion, std::string_view kind) {
  auto m = discovery_.mapping(ctx, apiVersion, kind);
  if (!m) return fail(m.error());
  return m->namespaced;
}

// The deferred function holds the transport, so a pending answer can still be read after the
// Client is gone. As it is deferred, wait_for on the future reports that and does not wait.
std::future<Result<json>> Client::getAsync(const util::ContextPtr& ctx, const GroupVersionResource& gvr,
                                           std::string_view ns, std::string_view name) {
  auto path = checkedPath(gvr, ns, name, true);
  if (!path) {
    // A refused path comes back as a future that is already resolved, so callers find this error
    // in get() like the others.
    std::promise<Result<json>> refused;
    refused.set_value(fail(path.error()));
    return refused.get_future();
  }
  Request req;
  req.path = std::move(*path);
  // Deferred: decoding runs in the caller's get(), the request is already on its way.
  return std::async(
      std::launch::deferred,
      [transport = transport_, pending = transport_->start(ctx, std::move(req))]() mutable -> Result<json> {
        auto r = pending.get();
        if (!r) return fail(r.error());
        return decodeObject(*r);
      });
}

// Holds the whole client, not just the transport as getAsync does, because finishList is a member
// and may send the request again. `options` is used up before the call returns, so the caller need
// not keep it.
std::future<Result<ListResult>> Client::listAsync(const util::ContextPtr& ctx, const GroupVersionResource& gvr,
                                                  std::string_view ns, const ListOptions& options) {
  auto path = checkedPath(gvr, ns, "", false);
  if (!path) {
    std::promise<Result<ListResult>> refused;
    refused.set_value(fail(path.error()));
    return refused.get_future();
  }
  // The request starts now; the bytes wait in the buffer until get() decodes them.
  return std::async(std::launch::deferred, [self = shared_from_this(), ctx,
                                            pending = startList(ctx, withQuery(std::move(*path), listQuery(options)),
                                                                options.timeout)]() mutable {
    return self->finishList(ctx, std::move(pending));
  });
}

// The caller supplies the complete path, query included; it does not pass through checkedPath, and
// the body is returned without being parsed.
Result<std::string> Client::getRaw(const util::ContextPtr& ctx, std::string_view path) {
  Request req;
  req.path = std::string(path);
  auto r = transport_->roundTrip(ctx, std::move(req));
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return fail(errorFromResponse(*r));
  return std::move(r->body);
}

}  // namespace quarnctl::kube
