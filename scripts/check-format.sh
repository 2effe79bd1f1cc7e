#!/usr/bin/env bash
# Checks that every C and C++ file the repository tracks is laid out as .clang-format says
# (Debian's clang-format 14). Names each file that is not and exits 1; `clang-format -i <file>`
# mends it. The service definitions (*_service.h) are soapcpp2's input, not the compiler's: their
# `//gsoap` directive lines must stay whole, so they are left as written.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r -d '' file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h' ':!:registry/registry_service.h' ':!:notify/notification_service.h')
if [ ${#bad[@]} -gt 0 ]; then
  echo "Not formatted as .clang-format says (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
