#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/) from
the test fixtures and a few hand-written cases. Run it again after changing
the fixtures; the fuzzers grow their own corpora from these seeds."""
import base64, gzip, json, os, pathlib

root = pathlib.Path(__file__).resolve().parent.parent
fixtures = root / "tests" / "fixtures"
out = root / "fuzz" / "corpus"

kustomization = json.loads((fixtures / "flux" / "kustomization_apps.json").read_text())
helmrelease = json.loads((fixtures / "flux" / "helmrelease_podinfo.json").read_text())
wrongly_typed = (fixtures / "flux" / "wrongly_typed.json").read_text()
compact = lambda value: json.dumps(value, separators=(",", ":"))


def write(target, name, data):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


list_body = {"apiVersion": "kustomize.toolkit.fluxcd.io/v1", "kind": "KustomizationList",
             "metadata": {"resourceVersion": "42", "continue": "abc"}, "items": [kustomization]}
write("list_response", "kustomizations", b"\x05" + compact(list_body).encode())
write("list_response", "empty", b"\x01" + b'{"kind":"List","apiVersion":"v1","metadata":{},"items":[]}')
write("list_response", "status", b"\x03" + b'{"kind":"Status","apiVersion":"v1","status":"Failure","code":410}')
write("list_response", "wrongly_typed", b"\x07" + ('{"items":[' + wrongly_typed + ']}').encode())

write("watch_line", "added", compact({"type": "ADDED", "object": kustomization}))
write("watch_line", "modified", compact({"type": "MODIFIED", "object": helmrelease}))
write("watch_line", "bookmark", '{"type":"BOOKMARK","object":{"kind":"Kustomization","metadata":{"resourceVersion":"12"}}}')
write("watch_line", "expired", '{"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired"}}')
write("watch_line", "status", '{"kind":"Status","apiVersion":"v1","status":"Failure","code":403}')
write("watch_line", "empty_type", '{"type":"","object":{"kind":"Kustomization","metadata":{"name":"a"}}}')
write("watch_line", "wrong_types", '{"type":1,"object":{"metadata":"str"}}')

write("flux_text", "kustomization", compact(kustomization))
write("flux_text", "helmrelease", compact(helmrelease))
write("flux_text", "wrongly_typed", wrongly_typed)
write("flux_text", "escapes", '{"kind":"GitRepository","metadata":{"name":"g\\u00e9","annotations":{"k\\"y":"v"}},'
      '"status":{"conditions":[{"type":"Ready","message":"a \\"b\\""}]}}')

write("kubeconfig", "token", """apiVersion: v1
kind: Config
clusters:
- name: test
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority: ca.crt
users:
- name: admin
  user:
    token: abc
    client-certificate: client.crt
    client-key: /abs/client.key
contexts:
- name: test
  context: {cluster: test, user: admin, namespace: flux-system}
current-context: test
""")
write("kubeconfig", "exec", """apiVersion: v1
kind: Config
users:
- name: plugin
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./login
      args: [--fast]
      env: [{name: A, value: b}]
      interactiveMode: Never
""")

write("exec_credential", "token", compact({"apiVersion": "client.authentication.k8s.io/v1", "kind": "ExecCredential",
                                           "status": {"token": "t", "expirationTimestamp": "2026-01-02T03:04:05Z"}}))
write("exec_credential", "cert", compact({"apiVersion": "client.authentication.k8s.io/v1", "kind": "ExecCredential",
                                          "status": {"clientCertificateData": "C", "clientKeyData": "K"}}))
write("exec_credential", "wrong_type", '{"apiVersion":"client.authentication.k8s.io/v1","status":{"token":5}}')

manifest = """---
# Source: podinfo/templates/service.yaml
apiVersion: v1
kind: Service
metadata:
  name: podinfo
  namespace: apps
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: podinfo
spec:
  replicas: 2
"""
write("helm_release", "record", compact({"name": "podinfo", "version": 3, "manifest": manifest}))
write("helm_release", "value", base64.b64encode(gzip.compress(compact({"name": "x", "manifest": manifest}).encode())))

write("manifests_yaml", "manifest", manifest)
write("manifests_yaml", "list", "apiVersion: v1\nkind: List\nitems:\n- {apiVersion: v1, kind: ConfigMap, metadata: {name: a}}\n")
write("manifests_yaml", "aliases", "a: &a [x, x, x]\nb: &b [*a, *a, *a]\nc: &c [*b, *b, *b]\nd: [*c, *c, *c]\n")
write("manifests_yaml", "top_level_comma", ",--\n# yaml-cpp 0.7 used to loop on this\n")
write("manifests_yaml", "fixture", (fixtures / "inventory" / "status_cases.yaml").read_text()[:4000])

for name, text in {"hours": "1h30m", "fraction": "2.5m", "negative": "-1s", "millis": "500ms", "zero": "0",
                   "mixed": "1h2m3s4ms5us6ns"}.items():
    write("duration", name, text)
for name, text in {"utc": "2026-01-02T03:04:05Z", "fraction": "2026-01-02T03:04:05.123456789Z",
                   "offset": "2026-12-31T23:59:59+05:30", "leap": "2024-02-29T00:00:00-00:00"}.items():
    write("rfc3339", name, text)
write("codecs", "text", "hello, world")
write("codecs", "gzip", gzip.compress(b"a" * 1000))
write("codecs", "base64", base64.b64encode(b"\x00\xff binary"))

for name, text in {"full": "demo_web_apps_Deployment", "core": "demo_settings__ConfigMap",
                   "cluster": "_demo__Namespace", "colons": "_system__controller__role_rbac.authorization.k8s.io_ClusterRole"}.items():
    write("inventory_id", name, text)
for name, text in {"full": "Kustomization/flux-system/apps", "short": "ks/apps", "helm": "hr/apps/podinfo",
                   "case": "HELMRELEASE/podinfo"}.items():
    write("target", name, text)
write("exit_condition", "pair", "reason=BuildFailed\nmessage=\"timeout waiting\"")
write("exit_condition", "bad", "status=Ready")
