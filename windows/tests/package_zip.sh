# Sourced by the package tests: unpack_zip <build-dir> <work-dir> makes the ZIP of a Windows build
# folder (cpack) in <work-dir>/cpack, unpacks it into <work-dir>/unpacked and sets zip (the file)
# and top (the unpacked top folder).
unpack_zip() {
  local build=$1 work=$2
  (cd "$build" && cpack -G ZIP -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; return 1; }
  zip=$(ls "$work"/cpack/SHDCli-*.zip)
  mkdir "$work/unpacked"
  (cd "$work/unpacked" && cmake -E tar xf "$zip")
  top=$(ls -d "$work"/unpacked/SHDCli-*/)
  top=${top%/}
}
