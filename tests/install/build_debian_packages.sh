#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, as a packager would, and checks them
# with lintian: no error and no warning may remain.
#
#   build_debian_packages.sh SOURCE_DIR OUT_DIR [GSOAP_SOURCE_CACHE]
#
# OUT_DIR is made anew: OUT_DIR/shdcli is the copy (the files git knows, changed or not, plus new
# ones it does not ignore), the .deb files, .changes and build log land in OUT_DIR. A gSOAP source
# cache of the calling build, when given, is copied in so that the package build does not fetch it
# again. The package build's own folder is removed afterwards; debian/libshdcli1 stays for the
# tests that run dpkg-gensymbols on it.
set -euo pipefail

src=$1
out=$2
cache=${3:-}

rm -rf "$out"
mkdir -p "$out/shdcli"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null --no-recursion -T - -cf -) | tar -xf - -C "$out/shdcli"
else
  tar -C "$src" --exclude-vcs --anchored --exclude='./build*' --exclude='./obj-*' -cf - . |
    tar -xf - -C "$out/shdcli"
fi

if [ -n "$cache" ] && [ -f "$cache/version" ]; then
  cp -a "$cache" "$out/gsoap-source"
  export SHD_GSOAP_SOURCE_CACHE="$out/gsoap-source"
fi

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
if ! (cd "$out/shdcli" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  echo "dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
fi
rm -rf "$out"/shdcli/obj-*
ls "$out"/*.deb

changes=$(ls "$out"/shdcli_*.changes)
if ! lintian --fail-on error,warning --tag-display-limit 0 "$changes" 2>&1 | tee "$out/lintian.log"; then
  echo "lintian found errors or warnings in $changes" >&2
  exit 1
fi
echo "lintian: no error, no warning"
