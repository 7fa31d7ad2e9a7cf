// A client of one API server: get, list, create, update, patch and delete of
// any resource type as JSON, discovery, and errors from Status bodies. Safe
// for concurrent use; share it by shared_ptr.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/config.h"
#include "kube/discovery.h"
#include "kube/gvr.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {

class Transport;

struct ListOptions {
  std::string labelSelector;  // "a=b,c=d"
  std::string fieldSelector;
  int64_t limit = 0;  // page size; 0: no paging
  std::string continueToken;
  std::string resourceVersion;
  util::Duration timeout{0};  // of each request; 0: the client's
};

struct ListResult {
  std::vector<nlohmann::json> items;  // apiVersion and kind set on every item
  std::string resourceVersion;
  std::string continueToken;  // empty on the last page
  // Items left out because the decoder refused them (nested too deeply).
  std::vector<util::Error> rejectedItems;
  ListResult();
  ~ListResult();
  ListResult(ListResult&&) noexcept;
  ListResult& operator=(ListResult&&) noexcept;
};

// An item of a list as soon as its bytes are in (they live for the call
// only), and the type the list names its items by, once the list said it.
struct ListItem {
  std::string_view text;
  std::string_view apiVersion;
  std::string_view kind;
  bool typeKnown = false;
};
// HoldBack: the item lacks its apiVersion or kind and the list has not
// named them yet; it is handed over again once the list is read.
enum class ListItemUse { Taken, HoldBack };
// An error fails the list.
using ListItemSink = std::function<util::Result<ListItemUse>(const ListItem& item)>;

inline constexpr std::string_view kMergePatch = "application/merge-patch+json";

class Client : public std::enable_shared_from_this<Client> {
 public:
  static util::Result<std::shared_ptr<Client>> create(const Config& config);

  const Config& config() const;
  Transport& transport();
  Discovery& discovery();

  util::Result<nlohmann::json> get(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                   std::string_view name);
  // One page (or everything when options.limit is 0).
  util::Result<ListResult> list(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                const ListOptions& options = {});
  // The same, each item handed to `onItem` while the page streams in instead
  // of a page of parsed items held at once: the result's items stay empty.
  // When the list fails, the items handed over so far were real states.
  util::Result<ListResult> list(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                const ListOptions& options, const ListItemSink& onItem);
  // Every page, following continue tokens (pages of options.limit, 500 when 0).
  util::Result<ListResult> listAll(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                   ListOptions options = {});
  util::Result<nlohmann::json> create(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                      const nlohmann::json& object);
  // PUT; a stale metadata.resourceVersion gives a Conflict error.
  util::Result<nlohmann::json> update(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                      const nlohmann::json& object);
  util::Result<nlohmann::json> patch(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                                     std::string_view name, std::string_view patch,
                                     std::string_view contentType = kMergePatch);
  util::Status remove(const util::ContextPtr& ctx, const GroupVersionResource& gvr, std::string_view ns,
                      std::string_view name);

  // By apiVersion and kind, through the discovery mapping. A cluster-scoped
  // kind ignores the namespace.
  util::Result<nlohmann::json> getObject(const util::ContextPtr& ctx, std::string_view apiVersion,
                                         std::string_view kind, std::string_view ns, std::string_view name);
  util::Result<bool> isNamespaced(const util::ContextPtr& ctx, std::string_view apiVersion, std::string_view kind);

  // Many requests in flight at once on the transport's single thread; decode
  // happens in get() on the caller's thread.
  std::future<util::Result<nlohmann::json>> getAsync(const util::ContextPtr& ctx, const GroupVersionResource& gvr,
                                                     std::string_view ns, std::string_view name);
  std::future<util::Result<ListResult>> listAsync(const util::ContextPtr& ctx, const GroupVersionResource& gvr,
                                                  std::string_view ns, const ListOptions& options = {});

  // A raw GET of a path, body as text (for discovery-like reads).
  util::Result<std::string> getRaw(const util::ContextPtr& ctx, std::string_view path);

  explicit Client(std::shared_ptr<Transport> transport);

 private:
  struct PendingList;
  PendingList startList(const util::ContextPtr& ctx, std::string path, util::Duration timeout);
  util::Result<ListResult> finishList(const util::ContextPtr& ctx, PendingList pending,
                                      const ListItemSink& onItem = nullptr, bool retried = false);

  std::shared_ptr<Transport> transport_;
  Discovery discovery_;
};

// Decodes a list response body: items with apiVersion/kind filled from the
// list when missing, and metadata.resourceVersion/continue.
util::Result<ListResult> decodeList(std::string_view body);

// Builds the query string of a list request (without "?").
std::string listQuery(const ListOptions& options);

}  // namespace quarnctl::kube
