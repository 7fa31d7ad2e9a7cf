#!/usr/bin/env bash
# Builds the Debian package from this build folder, installs it into a
# temporary root and runs `kubectl quarnctl version` from there.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$root/out" >"$root/cpack.log" 2>&1 || { cat "$root/cpack.log"; exit 1; }
deb=$(ls "$root"/out/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libcurl4 libyaml-cpp; do
  [[ $depends == *"$lib"* ]] || { echo "the package does not declare $lib"; exit 1; }
done

dpkg-deb -x "$deb" "$root/fs"
for f in usr/bin/quarnctl usr/bin/kubectl-quarnctl usr/share/bash-completion/completions/quarnctl \
         usr/share/zsh/vendor-completions/_quarnctl usr/share/fish/vendor_completions.d/quarnctl.fish; do
  [[ -e "$root/fs/$f" ]] || { echo "missing from the package: $f"; exit 1; }
done

if ! command -v kubectl >/dev/null; then
  echo "kubectl is not installed: running the plugin link directly"
  out=$("$root/fs/usr/bin/kubectl-quarnctl" version)
else
  out=$(PATH="$root/fs/usr/bin:$PATH" kubectl quarnctl version)
fi
[[ $out == "v0.5.5" ]] || { echo "kubectl quarnctl version printed: $out"; exit 1; }
help=$("$root/fs/usr/bin/kubectl-quarnctl" --help)
[[ $help == *"kubectl quarnctl [command]"* ]] || { echo "the plugin's help does not say kubectl quarnctl:"; echo "$help"; exit 1; }
echo ok
