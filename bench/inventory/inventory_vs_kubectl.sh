#!/usr/bin/env bash
# Inventory at scale: a Kustomization with 2,000 inventory entries over 5
# namespaces holding 20,000 objects, in the test cluster. Times, in one run
# on the same cluster, `quarnctl inventory` (resolving, fetching every
# namespaced type of the 5 namespaces, printing) against kubectl fetching
# the same resource types of the same namespaces as JSON, and compares peak
# memory (maximum resident set size).
#
# Both clients run with --disable-compression: the emulator's gzip encoder is
# slow enough on large lists to dominate every figure otherwise, which would
# measure the emulator, not the clients.
# Usage: inventory_vs_kubectl.sh [build dir]   (RUNS=3 by default)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
quarnctl=$build/quarnctl
testcluster=$build/testcluster/quarn-testcluster
kubectl=${KUBECTL:-/usr/bin/kubectl}
runs=${RUNS:-3}
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for b in "$quarnctl" "$testcluster" "$kubectl" /usr/bin/time; do
  [[ -x "$b" ]] || { echo "missing $b" >&2; exit 1; }
done

python3 "$here/gen_inventory.py" 5 20000 2000 >"$work/scenario.json"
"$testcluster" --port 0 --scenario "$work/scenario.json" --kubeconfig-out "$work/kubeconfig" >"$work/cluster.out" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q listening "$work/cluster.out" && break; sleep 0.1; done
grep -q listening "$work/cluster.out" || { cat "$work/cluster.out"; exit 1; }
export KUBECONFIG=$work/kubeconfig

# The types quarnctl lists: every namespaced type that can be listed, core
# events excepted.
types=$("$kubectl" api-resources --namespaced=true --verbs=list -o name | grep -vx events | paste -sd, -)
namespaces=(bench-0 bench-1 bench-2 bench-3 bench-4)

# Runs a command RUNS times; prints the best wall time (s) and the largest
# peak RSS (KiB) seen.
measure() {
  local best="" peak=0
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r t m <"$work/time"
    if [[ -z "$best" ]] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
    (( m > peak )) && peak=$m
  done
  echo "$best $peak"
}


read -r q_t q_m < <(measure "$quarnctl" inventory Kustomization/flux-system/bench --disable-compression)
rows=$(wc -l <"$work/out")
# kubectl runs once per namespace (it has no multi-namespace form short of
# --all-namespaces); its time is the sum and its peak the largest of them.
k_t=0 k_m=0
for ns in "${namespaces[@]}"; do
  read -r t m < <(measure "$kubectl" get "$types" -n "$ns" -o json --disable-compression)
  k_t=$(echo "$k_t + $t" | bc -l)
  (( m > k_m )) && k_m=$m
done
items=$(for ns in "${namespaces[@]}"; do "$kubectl" get "$types" -n "$ns" -o name --disable-compression; done | wc -l)

printf 'objects fetched by kubectl: %d, inventory rows printed: %d\n' "$items" "$rows"
printf '%-40s %8.2f s %9d KiB\n' "quarnctl inventory" "$q_t" "$q_m"
printf '%-40s %8.2f s %9d KiB\n' "kubectl get -o json (5 namespaces)" "$k_t" "$k_m"
printf 'time ratio quarnctl/kubectl: %.2f (goal < 1)\n' "$(echo "$q_t / $k_t" | bc -l)"
printf 'peak memory ratio quarnctl/kubectl: %.2f (goal <= 0.5)\n' "$(echo "$q_m / $k_m" | bc -l)"
