/*
 * Parses kubeconfig YAML into maps of clusters, users and contexts keyed by name, and merges
 * several such files. parseKubeconfig converts the text to JSON and hands each list to
 * parseSection, which calls the matching entry parser. Fields of the wrong type are mostly read as
 * absent, while a broken overall shape or a duplicate name is an error. When merging, call
 * mergeFrom on the file with the highest precedence, passing the others in order.
 */
#include "kube/kubeconfig.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/yaml_json.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;
using util::Result;

namespace {

// Absent, null and wrongly typed values all read as empty text, so an unquoted numeric token
// counts as not set.
std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a real boolean true counts; the quoted text "true" reads as false.
bool boolean(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    // Items that are not strings are dropped, and the rest keep their order.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Relative paths are relative to the file's folder; like kubectl, "~" is
// not expanded (the shell expands it on a command line, nothing does here).
std::string resolvePath(const std::string& path, const std::string& dir) {
  // An empty path stays empty, so an unset field does not turn into the folder itself. With dir
  // "/etc/k", "ca.crt" becomes "/etc/k/ca.crt".
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

KubeconfigCluster parseCluster(const json& entry, const std::string& dir) {
  KubeconfigCluster c;
  c.server = str(entry, "server");
  c.tlsServerName = str(entry, "tls-server-name");
  c.insecureSkipTLSVerify = boolean(entry, "insecure-skip-tls-verify");
  c.certificateAuthority = resolvePath(str(entry, "certificate-authority"), dir);
  c.certificateAuthorityData = str(entry, "certificate-authority-data");
  c.proxyURL = str(entry, "proxy-url");
  c.disableCompression = boolean(entry, "disable-compression");
  return c;
}

ExecConfig parseExec(const json& exec, const std::string& dir) {
  ExecConfig e;
  e.apiVersion = str(exec, "apiVersion");
  e.command = str(exec, "command");
  e.installHint = str(exec, "installHint");
  e.interactiveMode = str(exec, "interactiveMode");
  // Only the older API versions have a default; v1 requires the field.
  if (e.interactiveMode.empty() && e.apiVersion != "client.authentication.k8s.io/v1") e.interactiveMode = "IfAvailable";
  e.provideClusterInfo = boolean(exec, "provideClusterInfo");
  // The command is not resolved here as certificate paths are: a bare name must be looked up in
  // PATH, so the folder is kept for findExecutable to use when the command holds a slash.
  e.configDir = dir;
  if (auto it = exec.find("args"); it != exec.end()) e.args = strings(*it);
  if (auto it = exec.find("env"); it != exec.end() && it->is_array()) {
    for (const auto& v : *it) e.env.emplace_back(str(v, "name"), str(v, "value"));
  }
  return e;
}

AuthProviderConfig parseAuthProvider(const json& provider) {
  AuthProviderConfig p;
  p.name = str(provider, "name");
  if (auto it = provider.find("config"); it != provider.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // Values that are not strings are left out of the provider's config.
      if (value.is_string()) p.config.emplace(key, value.get<std::string>());
    }
  }
  return p;
}

Impersonation parseImpersonation(const json& entry) {
  Impersonation i;
  i.user = str(entry, "as");
  i.uid = str(entry, "as-uid");
  if (auto it = entry.find("as-groups"); it != entry.end()) i.groups = strings(*it);
  if (auto it = entry.find("as-user-extra"); it != entry.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // A single string is accepted as a list of one: "scopes: view" gives {"view"}.
      i.extra[key] = value.is_string() ? std::vector<std::string>{value.get<std::string>()} : strings(value);
    }
  }
  return i;
}

KubeconfigUser parseUser(const json& entry, const std::string& dir) {
  KubeconfigUser u;
  u.clientCertificate = resolvePath(str(entry, "client-certificate"), dir);
  u.clientCertificateData = str(entry, "client-certificate-data");
  u.clientKey = resolvePath(str(entry, "client-key"), dir);
  u.clientKeyData = str(entry, "client-key-data");
  u.token = str(entry, "token");
  u.tokenFile = resolvePath(str(entry, "tokenFile"), dir);
  u.username = str(entry, "username");
  u.password = str(entry, "password");
  u.impersonate = parseImpersonation(entry);
  // Anything but null marks the user as having an auth provider, even if its name turns out empty;
  // exec below must be a mapping to count.
  if (auto it = entry.find("auth-provider"); it != entry.end() && !it->is_null()) {
    u.authProvider = parseAuthProvider(*it);
  }
  if (auto it = entry.find("exec"); it != entry.end() && it->is_object()) u.exec = parseExec(*it, dir);
  return u;
}

// The unused folder parameter gives this parser the same call shape as the other two, as
// parseSection needs.
KubeconfigContext parseContext(const json& entry, const std::string&) {
  return {str(entry, "cluster"), str(entry, "user"), str(entry, "namespace")};
}

// Reads one named list ("clusters": [{name, cluster: {...}}]). A name defined
// twice in one file is refused, as kubectl refuses it.
template <typename Entry, typename Parse>
util::Status parseSection(const json& doc, const char* listKey, const char* itemKey, const std::string& origin,
                          const std::string& dir, Parse parse, std::map<std::string, Entry>& into) {
  auto it = doc.find(listKey);
  // A missing or null list is an empty section, not an error.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return fail(fmt::format("error loading config file \"{}\": {} is not a list",
                            origin.empty() ? "kubeconfig" : origin, listKey));
  }
  for (const auto& entry : *it) {
    std::string name = str(entry, "name");
    // Also skips entries that are not mappings, since str returns empty text for them; the lookup
    // of itemKey below therefore works on an object.
    if (name.empty()) continue;
    // Checked by hand because emplace would silently keep the first entry.
    if (into.contains(name)) {
      return fail(fmt::format("error loading config file \"{}\": duplicate name \"{}\" in {}",
                              origin.empty() ? "kubeconfig" : origin, name, listKey));
    }
    auto item = entry.find(itemKey);
    // A named entry without a usable body is still recorded, with its fields read from an empty
    // object, so the name can be found later.
    bool given = item != entry.end() && item->is_object();
    into.emplace(std::move(name), parse(given ? *item : json::object(), dir));
  }
  return {};
}

}  // namespace

void Kubeconfig::mergeFrom(Kubeconfig&& later) {
  // std::map::merge moves over only names not yet present, so the earlier file wins by whole
  // entries: if both define user "a", no field of the later "a" is used.
  clusters.merge(later.clusters);
  users.merge(later.users);
  contexts.merge(later.contexts);
  // The first file with a non-empty current-context decides it.
  if (currentContext.empty()) currentContext = std::move(later.currentContext);
}

Result<Kubeconfig> parseKubeconfig(std::string_view text, const std::string& origin, const std::string& dir) {
  std::string where = origin.empty() ? "invalid kubeconfig" : fmt::format("error loading config file \"{}\"", origin);
  auto doc = util::parseYaml(text);
  if (!doc) return fail(util::errorf("{}: {}", where, doc.error()));
  Kubeconfig file;
  // A document that is null gives a config without entries, which can still be merged with others.
  if (doc->is_null()) return file;
  if (!doc->is_object()) return fail(fmt::format("{}: the kubeconfig is not a mapping", where));
  if (auto s = parseSection(*doc, "clusters", "cluster", origin, dir, parseCluster, file.clusters); !s)
    return fail(s.error());
  if (auto s = parseSection(*doc, "users", "user", origin, dir, parseUser, file.users); !s) return fail(s.error());
  if (auto s = parseSection(*doc, "contexts", "context", origin, dir, parseContext, file.contexts); !s) {
    return fail(s.error());
  }
  // A current-context that is not a string reads as empty, which lets a later file supply it in
  // mergeFrom.
  file.currentContext = str(*doc, "current-context");
  return file;
}

}  // namespace quarnctl::kube
