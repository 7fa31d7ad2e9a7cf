#!/usr/bin/env bash
# Builds the tarball for any x86-64 Linux from this build folder, checks what
# its binary needs from the system (glibc 2.35 at most, libcurl and zlib),
# then runs it in a scratch root that holds nothing but those libraries:
# `quarnctl version`, and `watch --once` against the test cluster.
# scripts/container-check runs it for the container image's runtime stage.
set -euo pipefail
build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
cluster_pid=
cleanup() {
  [[ -n $cluster_pid ]] && kill "$cluster_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

tarball=$("$root/scripts/dist" "$build" "$work")
tar -xzf "$tarball" -C "$work"
dir=${tarball%.tar.gz}
echo "$(basename "$tarball"): $(stat -c %s "$tarball") bytes, binary $(stat -c %s "$dir/quarnctl") bytes"
for f in quarnctl kubectl-quarnctl kubectl_complete-quarnctl completions/quarnctl.bash completions/_quarnctl \
         completions/quarnctl.fish man/man1/quarnctl.1 man/man1/quarnctl-watch.1 README.md LICENSE; do
  [[ -e $dir/$f ]] || fail "missing from the tarball: $f"
done
readelf -S "$dir/quarnctl" | grep -q '\.debug_info' && fail "the binary is not stripped"

needed=$(readelf -d "$dir/quarnctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "needs: $needed"
for lib in $needed; do
  [[ $lib =~ ^(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libcurl\.so\.4|libz\.so\.1)$ ]] || fail "needs $lib"
done
newest_glibc=$(objdump -T "$dir/quarnctl" | grep -o 'GLIBC_[0-9.]*' | sort -V | tail -1)
echo "newest glibc symbol: $newest_glibc"
[[ $(printf '%s\nGLIBC_2.35\n' "$newest_glibc" | sort -V | tail -1) == GLIBC_2.35 ]] ||
  fail "needs $newest_glibc, newer than Ubuntu 22.04's glibc 2.35"

# The scratch root holds what the container image's runtime stage does: the
# binary, the libraries the loader resolves for it (glibc, libcurl and what
# libcurl needs) at the same paths, the CA certificates, and a user without
# rights who runs it.
scratch=$work/root
mkdir -p "$scratch/tmp" "$scratch/etc/ssl/certs"
cp "$dir/quarnctl" "$scratch/"
for lib in $(ldd "$dir/quarnctl" | grep -o '/[^ ]*'); do
  mkdir -p "$scratch$(dirname "$lib")"
  cp -L "$lib" "$scratch$lib"
done
cp /etc/ssl/certs/ca-certificates.crt "$scratch/etc/ssl/certs/"
echo 'quarnctl:x:10001:10001::/tmp:/usr/sbin/nologin' >"$scratch/etc/passwd"
echo 'quarnctl:x:10001:' >"$scratch/etc/group"
in_scratch=(chroot --userspec=10001:10001 "$scratch")
[[ $EUID -eq 0 ]] || in_scratch=(unshare --map-root-user chroot "$scratch")

version=$("${in_scratch[@]}" /quarnctl version) || fail "quarnctl version failed in the scratch root"
[[ $(head -1 <<<"$version") == v* ]] || fail "quarnctl version printed: $version"

"$build/testcluster/quarn-testcluster" --scenario "$root/testcluster/scenarios/flux-basic.yaml" \
  --kubeconfig-out "$scratch/kubeconfig" >"$work/cluster.log" 2>&1 &
cluster_pid=$!
for _ in $(seq 300); do
  [[ -s $scratch/kubeconfig ]] && break
  kill -0 "$cluster_pid" 2>/dev/null || fail "the test cluster did not start: $(cat "$work/cluster.log")"
  sleep 0.1
done
chmod 644 "$scratch/kubeconfig"
status=0
out=$("${in_scratch[@]}" /quarnctl --kubeconfig /kubeconfig watch --once 2>&1) || status=$?
[[ $status -eq 0 && $out == *"GitRepository/flux-system/flux-system"* ]] || fail "watch --once ended $status: $out"
echo ok
