/*
 * Opens connections to clusters and finds the settings of remote ones. For a remote cluster,
 * kubeConfigReference reads from a Flux object which Secret to use, getRemoteConfig fetches and
 * parses it through a client of the cluster that holds the Secret, and connect turns the resulting
 * settings into a Connection. Failures come back as error results that name the Secret where one
 * is involved.
 */
#include "inventory/clients.h"

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/base64.h"
#include "util/json_fields.h"

namespace quarnctl::inventory {

using nlohmann::json;

util::Result<std::shared_ptr<kube::Client>> GetClient(kube::Config& settings) {
  settings.qps = -1;
  settings.burst = -1;
  settings.warningHandler = NoopWarningLogger{};
  return kube::Client::create(settings);
}

util::Result<ConnectionPtr> connect(kube::Config settings) {
  auto conn = std::make_shared<Connection>();
  conn->settings = std::move(settings);
  // Made from the stored settings, not the argument, so that the changes GetClient makes to them
  // stay with the connection.
  auto client = GetClient(conn->settings);
  if (!client) return util::fail(client.error());
  conn->client = std::move(*client);
  return conn;
}

std::optional<KubeConfigReference> kubeConfigReference(const json& fluxObject) {
  auto spec = fluxObject.find("spec");
  if (spec == fluxObject.end() || !spec->is_object()) return std::nullopt;
  auto ref = spec->find("kubeConfig");
  if (ref == spec->end() || !ref->is_object()) return std::nullopt;
  // A kubeConfig without a secretRef gives a reference with empty names, which keeps it apart from
  // an object that has no kubeConfig at all.
  KubeConfigReference out;
  auto secretRef = ref->find("secretRef");
  if (secretRef != ref->end() && secretRef->is_object()) {
    out.secretName = util::stringAt(*secretRef, {"name"});
    out.secretKey = util::stringAt(*secretRef, {"key"});
  }
  return out;
}

namespace {

// A Secret's data value as bytes; nullopt when the key is absent or empty.
std::optional<std::string> secretValue(const json& secret, const std::string& key) {
  // The key is one path step, so the dot in "value.yaml" does not split it. Text that is not valid
  // Base64 is reported like a missing key.
  auto text = util::optionalStringAt(secret, {"data", key});
  if (!text) return std::nullopt;
  auto bytes = util::base64Decode(*text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

util::Result<kube::Config> getRemoteConfig(const util::ContextPtr& ctx, const KubeConfigReference& reference,
                                           const std::string& ns, kube::Client& client) {
  const std::string secretName = ns + "/" + reference.secretName;
  auto secret = client.get(ctx, {"", "v1", "secrets"}, ns, reference.secretName);
  if (!secret) {
    return util::fail(util::errorf("unable to read KubeConfig secret '{}' error: {}", secretName, secret.error()));
  }
  std::optional<std::string> kubeconfig;
  // A key named explicitly has no fallback: if it is absent, the call fails even when the Secret
  // also has a "value" key.
  if (!reference.secretKey.empty()) {
    kubeconfig = secretValue(*secret, reference.secretKey);
    if (!kubeconfig) {
      return util::fail(util::errorf("KubeConfig secret '{}' does not contain a '{}' key with a kubeconfig", secretName,
                                     reference.secretKey));
    }
  } else {
    kubeconfig = secretValue(*secret, "value");
    // Tried only when "value" yields nothing, so "value" wins where both are present.
    if (!kubeconfig) kubeconfig = secretValue(*secret, "value.yaml");
    if (!kubeconfig) {
      return util::fail(
          util::errorf("KubeConfig secret '{}' does not contain a 'value' key with a kubeconfig", secretName));
    }
  }
  auto config = kube::configFromKubeconfigData(*kubeconfig);
  if (!config) {
    // The Secret's name tells the user which of possibly many remote
    // kubeconfigs is unusable.
    return util::fail(util::errorf("invalid kubeconfig in secret '{}': {}", secretName, config.error()));
  }
  return std::move(*config);
}

}  // namespace quarnctl::inventory
