#!/usr/bin/env bash
# Prepares the Windows cross build on Debian 12: installs the mingw-w64 toolchains (posix thread
# flavour, i686 and x86_64), wine (32- and 64-bit), zlib for mingw and LLVM's dlltool, clang-cl
# and lld-link (the MSVC import library and its test), then builds the libraries
# that Debian does not package for mingw into a cache inside the build tree:
#   <build>/deps/<arch>/openssl     OpenSSL 3.0 from Debian's source package, static, reading no
#                                   configuration or certificate file of its own
#   <build>/deps/<arch>/googletest  GoogleTest from /usr/src/googletest
# The gSOAP runtime is not built here: the Windows build compiles it as the Linux build does
# (cmake/gsoap_runtime.cmake, from Debian's source package with the project's patches), and its
# first configure fetches that source package into <build>/deps/gsoap-source.
# Each part is built once: a run that finds the cache complete does nothing. The sources come
# through a private apt configuration (its own deb-src list, index and cache under
# <build>/deps/apt), so the machine's apt configuration is left as it is.
#
# Usage: scripts/setup-windows.sh [build-dir]     (default: build-windows beside scripts/)
# Environment: SHD_WINDOWS_ARCHS (default "i686 x86_64"), SHD_JOBS (default 6).
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$src_dir/build-windows}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
deps=$build_dir/deps
archs=${SHD_WINDOWS_ARCHS:-i686 x86_64}
jobs=${SHD_JOBS:-6}
mkdir -p "$deps"
log=$deps/setup.log
: >"$log"

step_name=""
fail() {
  echo "FAILED: $step_name (log: $log); its last lines:" >&2
  tail -n 40 "$log" >&2
  exit 1
}
# step <text> <command...>: runs the command with its output in the log.
step() {
  step_name=$1
  shift
  local start=$SECONDS
  printf '%s ... ' "$step_name"
  echo "=== $step_name" >>"$log"
  # Run as a job of its own, so that set -e holds inside the step's function too.
  "$@" >>"$log" 2>&1 </dev/null &
  if wait $!; then
    echo "done ($((SECONDS - start)) s)"
  else
    echo "failed"
    fail
  fi
}

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# --- Packages -------------------------------------------------------------------------------
packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev libz-mingw-w64-dev
          wine wine64 wine32:i386
          cmake make perl patch dpkg-dev googletest openssl
          llvm clang lld)  # llvm-dlltool: SHDCli.lib; clang-cl and lld-link: the MSVC link test
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
install_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y "$@"
}
if [ ${#missing[@]} -gt 0 ]; then
  step "Installing ${missing[*]}" install_packages "${missing[@]}"
fi

# --- Sources through a private apt configuration --------------------------------------------
apt_dir=$deps/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
          -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=root")
# The deb-src entries mirror the machine's own deb entries (one-line and deb822 forms).
write_source_entries() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
  done
  rm -f "$apt_dir/sources.list.d/"*.sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  apt-get "${apt_opts[@]}" update
}
fetch_source() {  # fetch_source <apt-name> <folder>
  local dir=$deps/src/$2
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt-get "${apt_opts[@]}" source "$1")
}
# Where the Windows OpenSSL would look for its configuration, engines and modules (see build_openssl).
openssl_system_dir=C:/Windows/System32/SHDCli/ssl
# A cache built by an earlier form of build_openssl below is built again.
openssl_recipe="no-autoload-config $openssl_system_dir"
openssl_ready() { [ "$(cat "$deps/$1/openssl/.done" 2>/dev/null)" = "$openssl_recipe" ]; }
need_sources=0
for arch in $archs; do
  openssl_ready "$arch" || need_sources=1
done
if [ $need_sources = 1 ]; then
  if [ ! -f "$apt_dir/.done" ]; then
    step "Private deb-src index" write_source_entries
    touch "$apt_dir/.done"
  fi
  if ! ls -d "$deps"/src/openssl/openssl-3*/ >/dev/null 2>&1; then
    step "Source of openssl (bookworm)" fetch_source openssl/bookworm openssl
  fi
fi

# --- OpenSSL ----------------------------------------------------------------------------------
# Debian's pic.patch makes the 32-bit assembler use GOT-relative relocations that PE objects
# cannot hold: the build uses a copy of the source with that patch taken out again.
prepare_openssl_tree() {
  local orig
  orig=$(ls -d "$deps"/src/openssl/openssl-3*/ | head -n 1)
  rm -rf "$deps/src/openssl-mingw"
  cp -a "$orig" "$deps/src/openssl-mingw"
  if [ -f "$deps/src/openssl-mingw/debian/patches/pic.patch" ]; then
    (cd "$deps/src/openssl-mingw" && patch -R -p1 <debian/patches/pic.patch)
  fi
}
# The DLL must not take settings or trust from files outside its own settings: OpenSSL is built
# without loading openssl.cnf when TLS starts (no-autoload-config; the library also starts it with
# OPENSSL_INIT_NO_LOAD_CONFIG, since other functions would still load it on first use), without
# engines and loadable modules, and the folders it would otherwise read (OPENSSLDIR, ENGINESDIR,
# MODULESDIR) are fixed absolute paths in the Windows folder, which only administrators write,
# instead of folders of this build tree (a path without a drive letter would resolve on whatever
# drive is current). The library never asks for the default certificate locations on Windows. The build runs in a
# copy of the source inside the source tree itself, so that the file names compiled in (__FILE__
# of the error functions) are relative; its "built on" date is the source package's
# (SOURCE_DATE_EPOCH), so that two builds give the same library.
build_openssl() {  # build_openssl <arch>
  local arch=$1 target prefix=$deps/$1/openssl tree=$deps/$1/openssl-build
  case $arch in
    i686) target=mingw ;;
    x86_64) target=mingw64 ;;
  esac
  rm -rf "$tree" "$prefix"
  mkdir -p "$deps/$arch"
  cp -a "$deps/src/openssl-mingw" "$tree"
  cd "$tree"
  local dirs=(OPENSSLDIR="$openssl_system_dir" ENGINESDIR="$openssl_system_dir/engines-3"
              MODULESDIR="$openssl_system_dir/ossl-modules")
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
  export SOURCE_DATE_EPOCH
  ./Configure "$target" --cross-compile-prefix="$arch-w64-mingw32-" \
    --prefix="$prefix" --libdir=lib no-shared no-pic no-tests no-module no-engine no-autoload-config \
    CC=gcc-posix CXX=g++-posix
  make -j"$jobs" build_libs "${dirs[@]}"
  make install_dev "${dirs[@]}"
  cd "$deps"
  rm -rf "$tree"
  echo "$openssl_recipe" >"$prefix/.done"
}
need_openssl=0
for arch in $archs; do openssl_ready "$arch" || need_openssl=1; done
if [ $need_openssl = 1 ]; then
  [ -f "$deps/src/openssl-mingw/.prepared" ] || {
    step "OpenSSL source without pic.patch" prepare_openssl_tree
    touch "$deps/src/openssl-mingw/.prepared"
  }
  for arch in $archs; do
    openssl_ready "$arch" || step "OpenSSL for $arch" build_openssl "$arch"
  done
fi

# --- GoogleTest -------------------------------------------------------------------------------
build_googletest() {  # build_googletest <arch>
  local arch=$1 prefix=$deps/$1/googletest obj=$deps/$1/googletest-build
  rm -rf "$obj" "$prefix"
  cmake -S /usr/src/googletest -B "$obj" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src_dir/cmake/toolchain-mingw-$arch.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$obj" -j"$jobs"
  cmake --install "$obj"
  rm -rf "$obj"
  touch "$prefix/.done"
}
for arch in $archs; do
  [ -f "$deps/$arch/googletest/.done" ] || step "GoogleTest for $arch" build_googletest "$arch"
done

echo "Windows dependencies ready in $deps"
