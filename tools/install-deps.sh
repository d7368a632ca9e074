#!/usr/bin/env bash
# Installs what one of this project's commands needs, when it is missing
# (Debian, apt-get).
#
# Usage: tools/install-deps.sh [demo|test|bench] [PACKAGE...]
#   demo   build the modules and icvconv (tools/demo.sh): a compiler, cmake,
#          ninja, and python3 (icvconv's help text and man page are made at
#          build time)
#   test   the whole suite (tools/test.sh, the fuzz targets): also clang with
#          its sanitizer and libFuzzer runtime, GoogleTest, Google Benchmark
#          (the suite builds the benchmark), nm, ICU for the
#          transliteration library, and pkg-config, dpkg-dev and file for
#          the install and package checks, clang-format for the format
#          check (clang-tidy, when installed, runs too; it is not required);
#          the Python codec's tests: pytest, Dask distributed (the cluster
#          run) and lintian (the packages); the npm package: emscripten,
#          Node and npm, Chromium, and the tests' npm dependencies (npm ci
#          in js/test, from its package-lock.json)
#   bench  the benchmark (tools/bench.sh): the build, Google Benchmark and
#          matplotlib (its chart)
# Without one of these words the command is test. Other arguments are extra
# Debian packages (tools/bench.sh asks for libicu-dev).
set -euo pipefail

command=test
case ${1:-} in
  demo | test | bench) command=$1; shift ;;
  -h | --help) sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
esac
cd "$(dirname "$0")/.."

build=(cmake ninja-build g++ python3)
case $command in
  demo) pkgs=("${build[@]}") ;;
  test)
    pkgs=("${build[@]}" clang clang-format libgtest-dev libbenchmark-dev binutils pkg-config dpkg-dev file)
    # The transliteration library and its tests build on ICU; a build
    # without ICU leaves them out.
    if [ -f translit/CMakeLists.txt ]; then pkgs+=(libicu-dev); fi
    # The Python codec (python/): Debian's interpreter and its headers to
    # build it, pytest to run its tests, Dask distributed for the cluster
    # run, and lintian to check the packages against Debian's rules.
    pkgs+=(python3-dev python3-pytest python3-distributed lintian)
    # The npm package (js/): emscripten compiles the engine to WebAssembly,
    # Node runs the package's tests (npm ci installs their dependencies
    # below), Chromium runs its web page headless.
    if [ -f js/CMakeLists.txt ]; then
      pkgs+=(emscripten chromium)
      command -v node >/dev/null || pkgs+=(nodejs)
      command -v npm >/dev/null || pkgs+=(npm)
    fi
    ;;
  bench) pkgs=("${build[@]}" libbenchmark-dev python3-matplotlib) ;;
esac

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
updated=""
apt_install() {
  local need=() pkg
  for pkg in "$@"; do
    have_pkg "$pkg" || need+=("$pkg")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "installing: ${need[*]}"
  if [ -z "$updated" ]; then
    $SUDO apt-get update -q
    updated=yes
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
}

apt_install "${pkgs[@]}" "$@"

# -fsanitize and -fsanitize=fuzzer link clang's runtime libraries from its
# runtime directory. Debian ships them in a package of their own, named by
# clang's major version and only recommended by clang, so it is chosen here
# from the clang that is installed (older releases keep them in
# libclang-common-N-dev).
if [ "$command" = test ]; then
  rtdir=$(clang --print-runtime-dir 2>/dev/null || true)
  if ! compgen -G "$rtdir/libclang_rt.asan*.a" >/dev/null || ! compgen -G "$rtdir/libclang_rt.fuzzer*.a" >/dev/null ||
     ! compgen -G "$rtdir/libclang_rt.tsan*.a" >/dev/null; then
    major=$(clang -dumpversion | cut -d. -f1)
    if apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then
      apt_install "libclang-rt-$major-dev"
    else
      apt_install "libclang-common-$major-dev"
    fi
  fi
fi

# The npm package's test dependencies, from its lock file, again only when
# the lock file changed since they were installed.
if [ "$command" = test ] && [ -f js/test/package-lock.json ]; then
  stamp=js/test/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ js/test/package-lock.json -nt "$stamp" ]; then
    echo "installing the npm package's test dependencies (npm ci in js/test)"
    (cd js/test && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
