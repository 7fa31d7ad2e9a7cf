#!/usr/bin/env bash
# Lists 10,000 Kustomizations from the test cluster with curl, with
# `kubectl get -o json` and with the client kit (kube_list_bench), in one run,
# and prints wall times, peak memory and the ratios. Responses are read
# uncompressed by all three: the test cluster's gzip is far slower than the
# rest of the transfer and would hide every other cost.
#   bench/kube/compare_list.sh [BUILD_DIR] [COUNT] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
count=${2:-10000}
rounds=${3:-5}
server_bin=$build/testcluster/quarn-testcluster
bench_bin=$build/bench/kube/kube_list_bench
for b in "$server_bin" "$bench_bin"; do
  [[ -x $b ]] || { echo "missing $b: build quarn-testcluster and kube_list_bench first" >&2; exit 1; }
done
command -v kubectl >/dev/null || { echo "kubectl not found" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$count" > "$work/scenario.yaml" <<'PY'
import sys
n = int(sys.argv[1])
print("apiVersion: testcluster.quarnctl.io/v1\nkind: Scenario\nfluxCRDs: labelled")
for ns in range(10):
    print(f"---\napiVersion: v1\nkind: Namespace\nmetadata:\n  name: team-{ns}")
for i in range(n):
    print(f"""---
apiVersion: kustomize.toolkit.fluxcd.io/v1
kind: Kustomization
metadata:
  name: app-{i:05d}
  namespace: team-{i % 10}
  labels:
    app.kubernetes.io/part-of: fleet
spec:
  interval: 10m
  path: ./apps/app-{i:05d}
  prune: true
  sourceRef:
    kind: GitRepository
    name: fleet
  dependsOn:
    - name: app-{max(i - 1, 0):05d}
status:
  observedGeneration: 1
  lastAppliedRevision: main@sha1:0123456789abcdef0123456789abcdef01234567
  conditions:
    - type: Ready
      status: "True"
      reason: ReconciliationSucceeded
      message: "Applied revision: main@sha1:0123456789abcdef0123456789abcdef01234567"
      lastTransitionTime: "2026-01-01T00:00:00Z"
  inventory:
    entries:
      - id: team-{i % 10}_app-{i:05d}_apps_Deployment
        v: v1
      - id: team-{i % 10}_app-{i:05d}__Service
        v: v1""")
PY

"$server_bin" --scenario "$work/scenario.yaml" --kubeconfig-out "$work/kubeconfig" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 600); do
  grep -q "kubeconfig written" "$work/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
export KUBECONFIG=$work/kubeconfig
server=$(kubectl config view --raw -o jsonpath='{.clusters[0].cluster.server}')
token=$(kubectl config view --raw -o jsonpath='{.users[0].user.token}')
kubectl config view --raw -o jsonpath='{.clusters[0].cluster.certificate-authority-data}' | base64 -d > "$work/ca.pem"
url="$server/apis/kustomize.toolkit.fluxcd.io/v1/kustomizations"

# Each tool: "seconds maxRSS_kB" per run, median of the rounds.
measure() {
  local name=$1; shift
  local times=() mems=()
  "$@" > /dev/null 2>&1 || { echo "$name failed" >&2; "$@" >&2; exit 1; }  # warm-up
  for _ in $(seq 1 "$rounds"); do
    /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r t m < "$work/t"
    times+=("$t"); mems+=("$m")
  done
  local mt mm
  mt=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(( (rounds + 1) / 2 ))p")
  mm=$(printf '%s\n' "${mems[@]}" | sort -g | sed -n "$(( (rounds + 1) / 2 ))p")
  echo "$name $mt $mm"
}

echo "Listing $count Kustomizations, median of $rounds runs"
results=$(
  measure curl curl -sS --fail --cacert "$work/ca.pem" -H "Authorization: Bearer $token" -o /dev/null "$url"
  measure kubectl kubectl get kustomizations.kustomize.toolkit.fluxcd.io -A -o json --disable-compression=true
  measure quarnctl-kube "$bench_bin" "$work/kubeconfig" kustomize.toolkit.fluxcd.io v1 kustomizations 0 plain
  measure quarnctl-kube-paged "$bench_bin" "$work/kubeconfig" kustomize.toolkit.fluxcd.io v1 kustomizations 500 plain
)
printf '%-22s %10s %12s\n' tool seconds "peak RSS kB"
echo "$results" | while read -r n t m; do printf '%-22s %10s %12s\n' "$n" "$t" "$m"; done
python3 - "$results" <<'PY'
import sys
r = {l.split()[0]: (float(l.split()[1]), int(l.split()[2])) for l in sys.argv[1].strip().splitlines()}
k, c, q = r["kubectl"], r["curl"], r["quarnctl-kube"]
def ratio(a, b): return a / b if b > 0 else float("inf")
print(f"client kit / curl time:        {ratio(q[0], c[0]):.2f}x  (goal <= 1.5x)")
print(f"kubectl / client kit time:     {ratio(k[0], q[0]):.2f}x  (goal >= 3x)")
print(f"client kit / kubectl peak RSS: {ratio(q[1], k[1]):.2f}   (goal <= 0.33)")
PY
