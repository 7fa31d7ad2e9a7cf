/*
 * Answers completion's questions through one connection object that the returned closures share,
 * so a kubeconfig or client obtained for one lookup serves the next. Context names come from the
 * connection options alone, the default namespace may need the loaded kubeconfig, and namespaces
 * and Flux objects need a client as well. Failures become empty results on the way up, so the
 * caller sees no error.
 */
#include "cli/completion_lookups.h"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "flux/served_types.h"
#include "kube/client.h"
#include "util/json_fields.h"

namespace quarnctl::cli {

namespace {

constexpr auto kLookupDeadline = std::chrono::seconds(3);

// The connection, made on the first lookup that needs it.
class CompletionConnection {
 public:
  explicit CompletionConnection(const ConnectionFlags& flags) : options_(flags) {}

  const kube::ConnectionOptions& options() const { return options_; }

  const kube::Config* config() {
    if (!config_) {
      auto loaded = kube::loadConfig(options_);
      // The outer optional says that loading was tried, the inner one whether it worked: after a
      // failure the inner one is empty, and later calls return null without loading again.
      config_.emplace(loaded ? std::make_optional(std::move(*loaded)) : std::nullopt);
      if (*config_) (*config_)->warningHandler = [](int, const std::string&, const std::string&) {};
    }
    return *config_ ? &**config_ : nullptr;
  }

  std::vector<nlohmann::json> list(const kube::GroupVersionResource& gvr, const std::string& ns) {
    if (!connect()) return {};
    auto listed = client_->list(deadline_, gvr, ns);
    if (!listed) return {};
    return std::move(listed->items);
  }

  // The objects of a Flux kind at the version the cluster serves; none when
  // it serves the kind at no version.
  std::vector<nlohmann::json> list(flux::FluxKind kind, const std::string& ns) {
    // connect() comes first because client_ and deadline_ are null until it succeeds. Finding the
    // served version draws on the same deadline as the listing after it.
    if (!connect()) return {};
    auto resource = flux::servedResource(deadline_, *client_, kind);
    return resource ? list(*resource, ns) : std::vector<nlohmann::json>{};
  }

 private:
  // The deadline starts once, when the client is made: a listing that takes two seconds leaves one
  // for what follows. A failed creation leaves client_ null, so the next call tries again.
  bool connect() {
    if (client_) return true;
    const kube::Config* c = config();
    if (c == nullptr) return false;
    auto made = kube::Client::create(*c);
    if (!made) return false;
    client_ = *made;
    deadline_ = util::Context::withTimeout(util::Context::background(), kLookupDeadline);
    return true;
  }

 public:
 private:
  kube::ConnectionOptions options_;
  std::optional<std::optional<kube::Config>> config_;
  std::shared_ptr<kube::Client> client_;
  util::ContextPtr deadline_;
};

}  // namespace

CompletionLookups clusterCompletionLookups(const ConnectionFlags& flags) {
  auto connection = std::make_shared<CompletionConnection>(flags);
  CompletionLookups lookups;
  lookups.contexts = [connection] {
    auto names = kube::contextNames(connection->options());
    return names ? std::move(*names) : std::vector<std::string>{};
  };
  lookups.namespaces = [connection] {
    std::vector<std::string> names;
    for (const auto& item : connection->list({"", "v1", "namespaces"}, "")) {
      names.push_back(util::stringAt(item, {"metadata", "name"}));
    }
    return names;
  };
  // The namespace is copied because the closure may outlive the flags.
  lookups.defaultNamespace = [connection, ns = flags.namespace_] {
    if (!ns.empty()) return ns;
    const kube::Config* config = connection->config();
    return config != nullptr ? config->namespace_ : std::string();
  };
  lookups.objects = [connection](flux::FluxKind kind, const std::string& ns) {
    std::vector<NamespacedName> objects;
    for (const auto& item : connection->list(kind, ns)) {
      objects.push_back({util::stringAt(item, {"metadata", "namespace"}), util::stringAt(item, {"metadata", "name"})});
    }
    return objects;
  };
  return lookups;
}

}  // namespace quarnctl::cli
