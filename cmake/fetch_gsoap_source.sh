#!/usr/bin/env bash
# Fetches Debian's source package of gSOAP at exactly VERSION (e.g. 2.8.124-2) and unpacks it,
# with Debian's own patches applied, into DEST/src. apt runs with a private configuration under
# DEST/apt: the deb entries of the machine's sources are mirrored there as deb-src entries (same
# URIs, suites, components and keys), with their own package lists and download cache, so the
# machine's apt configuration and state stay untouched. Needs only Debian's archive, apt-get and
# dpkg-source (dpkg-dev).
#
#   fetch_gsoap_source.sh VERSION DEST
#
# Everything apt says goes to DEST/fetch.log; on failure the end of that log is printed.
# SHD_APT_ETC (default /etc/apt) names the folder whose sources are mirrored.
set -euo pipefail

version=$1
dest=$2
etc=${SHD_APT_ETC:-/etc/apt}

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
log=$dest/fetch.log
apt=$dest/apt
: >"$log"
fail() {
  echo "fetch_gsoap_source: $1 (see $log):" >&2
  tail -n 15 "$log" >&2
  exit 1
}

rm -rf "$apt" "$dest/download" "$dest/src"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$dest/download"

# One-line entries: "deb [options] URI suite components" becomes "deb-src ...".
for file in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" >>"$apt/sources.list"
done
# deb822 stanzas: the Types field becomes deb-src; everything else (Enabled, Signed-By, ...) stays.
n=0
for file in "$etc"/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  n=$((n + 1))
  awk 'tolower($0) ~ /^types:/ { print "Types: deb-src"; next } { print }' "$file" \
    >"$apt/sources.list.d/mirror-$n.sources"
done
touch "$apt/sources.list"
if ! grep -q . "$apt/sources.list" && [ "$n" -eq 0 ]; then
  fail "no deb entries found in $etc"
fi

opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1"
      -o "APT::Sandbox::User=root" -q)
# A mirrored entry whose repository ships no sources fails its own index only; the fetch below
# says whether the one package needed was found.
apt-get "${opts[@]}" update >>"$log" 2>&1 || echo "(apt-get update reported errors, going on)" >>"$log"
(cd "$dest/download" && apt-get "${opts[@]}" --download-only source "gsoap=$version") >>"$log" 2>&1 ||
  fail "apt-get source gsoap=$version failed"
dsc=$(ls "$dest"/download/gsoap_*.dsc 2>/dev/null | head -n 1)
[ -n "$dsc" ] || fail "no .dsc downloaded"
# apt-get has checked the files against the archive's signed index; dpkg-source unpacks them and
# applies Debian's patches.
dpkg-source -x "$dsc" "$dest/src" >>"$log" 2>&1 || fail "dpkg-source -x failed"
[ -f "$dest/src/gsoap/stdsoap2.cpp" ] || fail "the unpacked source has no gsoap/stdsoap2.cpp"
# Keep only what the build uses, and the licence texts.
keep=$dest/keep
mkdir -p "$keep/gsoap" "$keep/debian"
cp "$dest"/src/gsoap/stdsoap2.h "$dest"/src/gsoap/stdsoap2.cpp "$dest"/src/gsoap/dom.cpp "$keep/gsoap/"
cp "$dest"/src/debian/changelog "$dest"/src/debian/copyright "$keep/debian/"
cp "$dest"/src/*.txt "$keep/" 2>/dev/null || true
rm -rf "$apt" "$dest/download" "$dest/src" "$dest"/*.orig.tar.* "$dest"/*.debian.tar.* "$dest"/*.dsc
mv "$keep" "$dest/src"
echo "$version" >"$dest/version"
