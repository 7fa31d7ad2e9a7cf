#!/usr/bin/env bash
# Scale benchmark of the test cluster: it must never be the bottleneck.
# Loads 10,000 Kustomizations and times, in one run on the same cluster:
#   curl listing them (gzip, as clients ask for it) vs `kubectl get kustomizations -A -o json`,
#   a watch delivering all 10,000 initial events (curl),
#   and a namespace of 20,000 objects across kinds listed type by type (curl).
# Usage: list_vs_kubectl.sh [path/to/quarn-testcluster]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/testcluster/quarn-testcluster}
kubectl=${KUBECTL:-/usr/bin/kubectl}
runs=${RUNS:-3}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
# Best of $runs: the smallest wall time of a command.
best() {
  local best_t=""
  for _ in $(seq "$runs"); do
    local t0; t0=$(now)
    "$@" >/dev/null
    local t; t=$(elapsed "$t0")
    if [[ -z "$best_t" ]] || (( $(echo "$t < $best_t" | bc -l) )); then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}

# Starts the cluster with a scenario; sets url, token and the CA file.
start() {
  local scenario=$1 name=$2
  local t0; t0=$(now)
  "$bin" --port 0 --scenario "$scenario" --kubeconfig-out "$work/$name.kubeconfig" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do grep -q listening "$work/$name.out" && break; sleep 0.1; done
  url=$(sed -n 's/.*listening on //p' "$work/$name.out")
  [[ -n "$url" ]] || { cat "$work/$name.out"; exit 1; }
  printf 'loaded %-28s in %.2f s\n' "$name" "$(elapsed "$t0")"
  kubeconfig=$work/$name.kubeconfig
  python3 - "$kubeconfig" "$work/$name.ca" <<'PY'
import base64, json, sys
cfg = json.load(open(sys.argv[1]))
open(sys.argv[2], "wb").write(base64.b64decode(cfg["clusters"][0]["cluster"]["certificate-authority-data"]))
PY
  ca=$work/$name.ca
  token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["users"][0]["user"]["token"])' "$kubeconfig")
}

curl_get() { curl -sf --compressed --cacert "$ca" -H "Authorization: Bearer $token" "$url$1" -o /dev/null; }
# Reads a watch until it has delivered $2 events, then hangs up.
watch_all() { python3 "$here/watch_events.py" "$url$1" "$ca" "$token" "$2"; }

python3 "$here/gen_objects.py" flux 10000 >"$work/flux.json"
python3 "$here/gen_objects.py" namespace 20000 >"$work/ns.json"

echo "== 10,000 Kustomizations"
start "$work/flux.json" flux-10000
"$kubectl" --kubeconfig "$kubeconfig" --cache-dir "$work/cache" api-resources >/dev/null  # warm discovery
n=$("$kubectl" --kubeconfig "$kubeconfig" --cache-dir "$work/cache" get kustomizations -A -o name | wc -l)
echo "kubectl sees $n Kustomizations"
t_curl=$(best curl_get /apis/kustomize.toolkit.fluxcd.io/v1/kustomizations)
t_kubectl=$(best "$kubectl" --kubeconfig "$kubeconfig" --cache-dir "$work/cache" get kustomizations -A -o json)
t_watch=$(best watch_all "/apis/kustomize.toolkit.fluxcd.io/v1/kustomizations?watch=1" 10000)
t_page=$(best curl_get "/apis/kustomize.toolkit.fluxcd.io/v1/kustomizations?limit=500")
printf 'curl list (gzip)              %s s\n' "$t_curl"
printf 'kubectl get -A -o json        %s s\n' "$t_kubectl"
printf 'ratio kubectl / curl          %.1f\n' "$(echo "$t_kubectl / $t_curl" | bc -l)"
printf 'curl watch, 10,000 ADDED      %s s\n' "$t_watch"
printf 'curl first page of 500        %s s\n' "$t_page"

echo "== namespace of 20,000 objects across kinds"
start "$work/ns.json" namespace-20000
fetch_namespace() {
  for p in /api/v1/namespaces/big/configmaps /api/v1/namespaces/big/secrets \
           /api/v1/namespaces/big/services /api/v1/namespaces/big/pods \
           /apis/apps/v1/namespaces/big/deployments /apis/apps/v1/namespaces/big/replicasets \
           /apis/batch/v1/namespaces/big/jobs /apis/events.k8s.io/v1/namespaces/big/events; do
    curl_get "$p" &
  done
  wait
}
t_ns=$(best fetch_namespace)
t_ns_kubectl=$(best "$kubectl" --kubeconfig "$kubeconfig" --cache-dir "$work/cache" get configmaps,secrets,services,pods,deployments,replicasets,jobs -n big -o json)
printf 'curl, 8 kinds in parallel     %s s\n' "$t_ns"
printf 'kubectl get 7 kinds -o json   %s s\n' "$t_ns_kubectl"
printf 'ratio kubectl / curl          %.1f\n' "$(echo "$t_ns_kubectl / $t_ns" | bc -l)"
