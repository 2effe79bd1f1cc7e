#!/usr/bin/env bash
# No path of the build machine in what a build delivers: `strings` on the DLL as built (with its
# debug information) and as the ZIP ships it (stripped), and on both import libraries, finds none
# of the given folders (the source, build and dependency folders) and no home folder:
#   artefact_paths_test.sh <build-dir> <folder>...
set -euo pipefail
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/shd-windows-paths.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/package_zip.sh"
unpack_zip "$build" "$work"

patterns=()
for folder in "$@" "$build" "${HOME:-}"; do
  [ -n "$folder" ] && [ "$folder" != / ] || continue
  folder=$(cd "$folder" 2>/dev/null && pwd -P || echo "$folder")
  case ${folder#/} in
    */*)
      patterns+=(-e "$folder")
      # The same folder as it turns up in names that were made from a path (a/b -> a_b).
      patterns+=(-e "$(echo "${folder#/}" | tr '/.-' '___')") ;;
    *) patterns+=(-e "$folder/") ;;  # /root: only as the start of a longer path
  esac
done
faults=0
for file in "$build/bin/SHDCli.dll" "$build/lib/SHDCli.lib" "$build/lib/libSHDCli.dll.a" \
            "$top/bin/SHDCli.dll" "$top/lib/SHDCli.lib" "$top/lib/libSHDCli.dll.a"; do
  found=$(strings -a "$file" | grep -F "${patterns[@]}" | sort -u | head -n 5 || true)
  if [ -n "$found" ]; then
    echo "build machine paths in $file:"
    echo "$found"
    faults=1
  else
    echo "ok   $file"
  fi
done
exit $faults
