#!/usr/bin/env bash
# Builds the Debian packages from this build folder, checks them with lintian
# and against what they claim (a stripped binary whose symbols are in the
# -dbgsym package, Installed-Size, dependencies that every supported
# distribution has under these names, a man page per command), then runs
# `kubectl quarnctl` and its completion from the unpacked files.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

"$root/scripts/package-deb" "$build" "$work" >/dev/null
deb=$(ls "$work"/quarnctl_*.deb)
dbgsym=$(ls "$work"/quarnctl-dbgsym_*.deb)
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
lintian --fail-on error "$deb" "$dbgsym" || fail "lintian reports errors"

# Only packages found under these names on Debian 12 and 13 and Ubuntu 22.04
# and 24.04 (where libcurl4t64 provides libcurl4).
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dependency in $(sed -e 's/ ([^)]*)//g' -e 's/,//g' <<<"$depends"); do
  [[ $dependency =~ ^(libc6|libcurl4|zlib1g)$ ]] || fail "depends on $dependency"
done

dpkg-deb -x "$deb" "$work/fs"
dpkg-deb -x "$dbgsym" "$work/dbg"
bin=$work/fs/usr/bin/quarnctl
for f in usr/bin/kubectl-quarnctl usr/bin/kubectl_complete-quarnctl usr/share/bash-completion/completions/quarnctl \
         usr/share/zsh/vendor-completions/_quarnctl usr/share/fish/vendor_completions.d/quarnctl.fish \
         usr/share/doc/quarnctl/copyright usr/share/doc/quarnctl/changelog.gz; do
  [[ -e "$work/fs/$f" ]] || fail "missing from the package: $f"
done
for command in "" $("$bin" --help | awk '/^Available Commands:/ { on = 1; next } on && /^$/ { exit } on { print $1 }'); do
  [[ $command == help ]] && continue
  page=usr/share/man/man1/quarnctl${command:+-$command}.1.gz
  [[ -e "$work/fs/$page" ]] || fail "no man page for '${command:-quarnctl}': $page"
done

readelf -S "$bin" | grep -q '\.debug_info' && fail "the binary is not stripped"
build_id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: //p')
debug=$work/dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ -f $debug ]] || fail "no debug symbols for build id $build_id"
# A build without debugging information (DEBUG_INFO=OFF, as CI builds) has
# none to move into the -dbgsym package.
if ! grep -q '^DEBUG_INFO:BOOL=OFF$' "$build/CMakeCache.txt"; then
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "$debug holds no debug information"
fi

# Installed-Size counts each file once: between the files' sizes and those
# plus one KiB per file, link and folder.
installed=$(dpkg-deb -f "$deb" Installed-Size)
read -r kib entries < <(find "$work/fs" -mindepth 1 -printf '%y %s\n' |
  awk '{ bytes += ($1 == "f") ? $2 : 0; n++ } END { print int(bytes / 1024), n }')
echo "Installed-Size: $installed KiB for $kib KiB of files; binary $(stat -c %s "$bin") bytes"
((installed >= kib && installed <= kib + entries)) || fail "Installed-Size $installed for $kib KiB in $entries entries"

version=$("$bin" version | head -1)
[[ $version == v* ]] || fail "quarnctl version printed: $version"
if command -v kubectl >/dev/null; then
  out=$(PATH="$work/fs/usr/bin:$PATH" kubectl quarnctl version | head -1)
  # kubectl runs the completion helper; 4: complete nothing but these.
  completion=$(PATH="$work/fs/usr/bin:$PATH" kubectl __complete quarnctl wa 2>/dev/null)
  [[ $completion == $'watch\n:4'* ]] || fail "kubectl quarnctl wa<Tab> completed: $completion"
  completion=$(PATH="$work/fs/usr/bin:$PATH" kubectl __complete quarnctl watch --save '' 2>/dev/null)
  [[ $completion == ':0'* ]] || fail "kubectl quarnctl watch --save <Tab> did not ask for file names: $completion"
else
  echo "kubectl is not installed: running the plugin link and the completion helper directly"
  out=$("$work/fs/usr/bin/kubectl-quarnctl" version | head -1)
  completion=$("$work/fs/usr/bin/kubectl_complete-quarnctl" wa)
  [[ $completion == $'watch\n:4' ]] || fail "kubectl_complete-quarnctl wa completed: $completion"
fi
[[ $out == "$version" ]] || fail "kubectl quarnctl version printed: $out"
help=$("$work/fs/usr/bin/kubectl-quarnctl" --help)
[[ $help == *"kubectl quarnctl [command]"* ]] || fail "the plugin's help does not say kubectl quarnctl: $help"
echo ok
