// How requests reach the server: the proxy chosen, URLs as messages show
// them, request paths built from names, and credential plugins that
// misbehave.
#include <gtest/gtest.h>

#include <chrono>

#include "kube/config.h"
#include "kube/credentials.h"
#include "kube/gvr.h"
#include "kube/proxy.h"
#include "kube/server_url.h"
#include "test_files.h"

namespace quarnctl::kube {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(ProxyForURL, ReadsTheEnvironmentLikeGoAndNeverProxiesLoopback) {
  ProxyEnvironment env;
  env.httpsProxy = "proxy.example:3128";
  env.httpProxy = "http://plain-proxy.example:8080";
  env.noProxy = " internal.example, .corp.example ,10.0.0.0/8, 192.168.1.5:6443, [fd00::1], *.star.example";
  struct Case {
    std::string url;
    std::string proxy;
  } cases[] = {
      {"https://api.example:6443", "http://proxy.example:3128"},  // a proxy without a scheme is http://
      {"http://api.example", "http://plain-proxy.example:8080"},
      {"https://127.0.0.1:6443", ""},
      {"https://127.1.2.3", ""},
      {"https://localhost:6443", ""},
      {"https://LOCALHOST:6443", ""},
      {"https://[::1]:6443", ""},
      {"https://internal.example", ""},
      {"https://api.internal.example", ""},
      {"https://notinternal.example", "http://proxy.example:3128"},
      {"https://corp.example", "http://proxy.example:3128"},
      {"https://api.corp.example", ""},
      {"https://10.1.2.3:6443", ""},
      {"https://11.1.2.3:6443", "http://proxy.example:3128"},
      {"https://192.168.1.5:6443", ""},
      {"https://192.168.1.5:443", "http://proxy.example:3128"},
      {"https://[fd00::1]:6443", ""},
      {"https://a.star.example", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxyForURL(c.url, env), c.proxy);
  }
  env.noProxy = "*";
  EXPECT_EQ(proxyForURL("https://api.example", env), "");
  EXPECT_EQ(proxyForURL("https://api.example", ProxyEnvironment{}), "");
}

TEST(ServerURL, PartsAndPasswordRedaction) {
  auto u = parseServerURL("HTTPS://admin:s3cret@[fd00::1]:6443/prefix?x=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "fd00::1");
  EXPECT_EQ(u->authority(), "[fd00::1]:6443");
  EXPECT_EQ(u->redacted(), "https://admin:***@[fd00::1]:6443/prefix?x=1");
  EXPECT_EQ(parseServerURL("http://example.com")->hostPort(), "example.com:80");
  EXPECT_EQ(parseServerURL("https://example.com/")->hostPort(), "example.com:443");
  EXPECT_FALSE(parseServerURL("127.0.0.1:6443").has_value());
  EXPECT_EQ(redactURL("https://user:pw@host/api"), "https://user:***@host/api");
  EXPECT_EQ(redactURL("https://host/api"), "https://host/api");
}

TEST(ResourcePath, EscapesEachSegmentAndRefusesImpossibleNames) {
  GroupVersionResource cm{"", "v1", "configmaps"};
  EXPECT_EQ(resourcePath(cm, "default", "a b?c#d"), "/api/v1/namespaces/default/configmaps/a%20b%3Fc%23d");
  EXPECT_EQ(resourcePath(cm, "ns", "system:masters"), "/api/v1/namespaces/ns/configmaps/system:masters");
  struct Case {
    std::string name;
    std::string error;
  } refused[] = {
      {"..", "invalid resource name \"..\": [may not be '..']"},
      {".", "may not be '.'"},
      {"a/b", "may not contain '/'"},
      {"50%", "may not contain '%'"},
      {"x\x1b[2J", "invalid resource name \"x\\x1b[2J\": [may not contain control characters]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = checkPathSegment("resource name", c.name);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
  EXPECT_TRUE(checkPathSegment("namespace", "kube-system").has_value());
}

Config pluginConfig(const std::string& command) {
  Config c;
  c.host = "https://plugin.example";
  c.timeout = 1s;
  ExecConfig e;
  e.apiVersion = "client.authentication.k8s.io/v1";
  e.command = command;
  e.interactiveMode = "Never";
  c.exec = e;
  return c;
}

TEST(Credentials, PluginOutputOfTheWrongTypeIsAnError) {
  TempDir dir;
  for (std::string status : {R"({"token":5})", R"({"token":"t","expirationTimestamp":7})",
                             R"({"clientCertificateData":["x"],"clientKeyData":"k"})"}) {
    SCOPED_TRACE(status);
    std::string out =
        R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":)" + status + "}";
    Config c = pluginConfig(dir.write("p.sh", "#!/bin/sh\ncat <<'EOF'\n" + out + "\nEOF\n", true));
    auto r = Credentials().current(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("decoding stdout: status."), std::string::npos) << r.error().message();
  }
  Config c = pluginConfig(dir.write("v.sh", "#!/bin/sh\necho '{\"apiVersion\": 5}'\n", true));
  EXPECT_FALSE(Credentials().current(c).has_value());
}

TEST(Credentials, APluginThatNeverAnswersIsKilledAfterTheRequestTimeout) {
  TempDir dir;
  // One plugin keeps its output open, the other closes it and lingers.
  for (std::string body : {"sleep 30\n", "exec >/dev/null\nsleep 30\n"}) {
    SCOPED_TRACE(body);
    Config c = pluginConfig(dir.write("slow.sh", "#!/bin/sh\n" + body, true));
    auto start = std::chrono::steady_clock::now();
    auto r = Credentials().current(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("did not finish within 1s"), std::string::npos) << r.error().message();
  }
}

TEST(Credentials, NoneAreSentWithoutTLS) {
  Config c;
  c.host = "http://127.0.0.1:8080";
  c.bearerToken = "secret";
  c.username = "u";
  c.password = "p";
  c.certData = "CERT";
  auto info = Credentials().current(c);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->bearerToken.empty() && info->basicAuth.empty() && info->certData.empty());
}

}  // namespace
}  // namespace quarnctl::kube
