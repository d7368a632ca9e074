#!/usr/bin/env bash
# The installed tree as a user gets it, from a built tree.
#
# Usage: check_install.sh MODE BUILD_DIR SOURCE_DIR INSTALL_PREFIX
#   tree       cmake --install into a temporary prefix: the layout, icvconv
#              from there, and a consumer built with find_package(icvhost)
#   pkgconfig  the same consumer built with pkg-config against that tree
#   package    cpack -G DEB; the packages' fields and files, and icvconv and
#              the consumer from the packages unpacked with dpkg-deb -x
# Environment: ICV_CXX, ICV_CXXFLAGS (the compiler and the sanitizer flags
# of the build, which the host library needs at link), ICV_GENERATOR and
# ICV_MAKE_PROGRAM (its generator and build tool).
# Exits 77 (skipped) only when a tool the mode needs is not installed.
set -euo pipefail

mode=${1:?usage: check_install.sh tree|pkgconfig|package BUILD_DIR SOURCE_DIR INSTALL_PREFIX}
build=${2:?}
src=${3:?}
prefix=${4:?}
cxx=${ICV_CXX:-c++}
read -r -a cxxflags <<<"${ICV_CXXFLAGS:-}"
generator=${ICV_GENERATOR:-}
make_program=${ICV_MAKE_PROGRAM:-}

# The library directory under the prefix, as the build was configured
# (lib/<triplet> for /usr, else lib).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed; $2"; exit 77; }
}

# What the build tree's own converter makes of the sample: the installed
# one, with the same modules, must write the same bytes.
sample=$src/samples/hello.iso2022kr
"$build/bin/icvconv" -o "$work/sample.expected" "$sample"

install_into() {
  if ! cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install $build --prefix $1" >&2
    exit 1
  fi
}

# icvconv under ROOT (an installed prefix), finding the modules by itself.
icvconv_in() {
  local root=$1; shift
  "$root/bin/icvconv" "$@"
}

check_conversion() {
  local root=$1 what=$2
  if ! icvconv_in "$root" -o "$work/sample.out" "$sample"; then
    fail "$what: icvconv could not convert $sample"
  elif ! cmp -s "$work/sample.out" "$work/sample.expected"; then
    fail "$what: icvconv's UCS-2LE of $sample differs from the build tree's"
  elif ! icvconv_in "$root" -f UCS-2LE -t ISO-2022-KR "$work/sample.out" |
        icvconv_in "$root" -o "$work/sample.again" ||
      ! cmp -s "$work/sample.again" "$work/sample.expected"; then
    fail "$what: UCS-2LE -> ISO-2022-KR -> UCS-2LE through icvconv changed $sample"
  fi
  # UTF-8 on the installed UTF-8 modules: hex text of the UTF-8 bytes, which
  # the chain through UCS-2LE would not write.
  if ! icvconv_in "$root" -t UTF-8 "$sample" | cmp -s - <("$build/bin/icvconv" -t UTF-8 "$sample"); then
    fail "$what: icvconv -t UTF-8 of $sample differs from the build tree's"
  elif [ "$(printf 'A\303\251' | icvconv_in "$root" --hex -f UTF-8 -t ISO-2022-KR)" != "ANI--C3NI--A9" ]; then
    fail "$what: icvconv -f UTF-8 does not run the installed utf8_iso2022kr.so"
  fi
}

check_tree() {
  local root=$1 what=$2 f
  for f in bin/icvconv "$libdir"/icv/iso2022kr_ucs2le.so "$libdir"/icv/ucs2le_iso2022kr.so \
           "$libdir"/icv/iso2022kr_utf8.so "$libdir"/icv/utf8_iso2022kr.so include/icv/icv_host.h \
           include/icv/icv_state.h include/icv/icv_flags.h "$libdir"/libicvhost.a \
           "$libdir"/cmake/icvhost/icvhostConfig.cmake "$libdir"/cmake/icvhost/icvhostConfigVersion.cmake \
           "$libdir"/cmake/icvhost/icvhostTargets.cmake "$libdir"/pkgconfig/icvhost.pc; do
    [ -f "$root/$f" ] || fail "$what: $f is missing"
  done
  [ -x "$root/bin/icvconv" ] || fail "$what: bin/icvconv is not executable"
  # The real modules only: no variant built for the tests or the benchmark.
  # The build's list of modules (exports/modules.list, one line of
  # encodings/pairs.def each) names them.
  local modules expected_modules
  modules=$(cd "$root/$libdir/icv" && find . -maxdepth 1 -type f | sort | tr '\n' ' ')
  expected_modules=$(awk '{ print "./" $1 }' "$build/exports/modules.list" | sort | tr '\n' ' ')
  [ "$modules" = "$expected_modules" ] ||
    fail "$what: $libdir/icv/ holds $modules instead of the modules $expected_modules"
  local strays
  strays=$(cd "$root" && find . -name '*nokernel*' -o -name '*testtl*' -o -name '*faults*' -o -name '*testmod*' \
    -o -name '*faultmod*' -o -name '*test_translit*' -o -name '*fuzz*' -o -name '*_tests')
  [ -z "$strays" ] || fail "$what: test-only files installed: $strays"
  # shellcheck disable=SC2086 # one word per module
  bash "$src/tests/check_exports.sh" "$build/exports/modules.list" $(awk -v d="$root/$libdir/icv" '{ print d "/" $1 }' \
    "$build/exports/modules.list") ||
    fail "$what: the installed modules export other symbols than the host interface"
  # The package files must not point back into the build or the sources.
  local leaks
  leaks=$(grep -rl -e "$build" -e "$src" "$root/$libdir/cmake/icvhost" "$root/$libdir/pkgconfig" || true)
  [ -z "$leaks" ] || fail "$what: build or source paths in $leaks"
  local page=""
  for f in "$src/host/icvconv.1" "$build/man/icvconv.1"; do
    if [ -f "$f" ]; then page=$f; break; fi
  done
  # Installed compressed, as Debian's rules want it.
  if [ -n "$page" ]; then
    gzip -dc "$root/share/man/man1/icvconv.1.gz" 2>/dev/null | cmp -s "$page" - ||
      fail "$what: share/man/man1/icvconv.1.gz is not $page compressed"
    [ ! -e "$root/share/man/man1/icvconv.1" ] || fail "$what: share/man/man1/icvconv.1 installed uncompressed"
  elif [ -e "$root/share/man/man1/icvconv.1.gz" ]; then
    fail "$what: share/man/man1/icvconv.1.gz installed with no man page in the tree"
  fi
  check_conversion "$root" "$what"
}

# The consumer against a tree: input (printf format), its option, the exit
# status and the UCS-2LE it must write (as od -tx1 shows it).
CONSUMER_CASES=(
  'A\033$)C\016\060\041\017B||0|41 00 00 ac 42 00'
  'A\200B||1|41 00'
  'A\200B|-c|0|41 00 42 00'
  '||0|'
)
run_consumer() {
  local bin=$1 what=$2 c input opt want_rc want_hex rc hex
  for c in "${CONSUMER_CASES[@]}"; do
    IFS='|' read -r input opt want_rc want_hex <<<"$c"
    rc=0
    # shellcheck disable=SC2059
    printf "$input" | "$bin" $opt >"$work/consumer.out" 2>"$work/consumer.err" || rc=$?
    hex=$(od -An -tx1 "$work/consumer.out" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
    if [ "$rc" != "$want_rc" ] || [ "$hex" != "$want_hex" ]; then
      fail "$what: consumer $opt on '$input': status $rc, output '$hex'; expected $want_rc, '$want_hex'"
      cat "$work/consumer.err" >&2
    fi
  done
  rc=0
  "$bin" <"$sample" >"$work/consumer.out" 2>"$work/consumer.err" || rc=$?
  if [ "$rc" != 0 ] || ! cmp -s "$work/consumer.out" "$work/sample.expected"; then
    fail "$what: consumer on $sample: status $rc or output unlike icvconv's"
    cat "$work/consumer.err" >&2
  fi
}

# Only ROOT may satisfy find_package: no system or registry lookups (so the
# build tool is named).
build_cmake_consumer() {
  local root=$1 dir=$2 what=$3
  local gen=()
  [ -n "$generator" ] && gen=(-G "$generator")
  [ -n "$make_program" ] && gen+=(-DCMAKE_MAKE_PROGRAM="$make_program")
  if ! cmake -S "$src/tests/install/consumer" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${cxxflags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${cxxflags[*]}" \
       -DCMAKE_PREFIX_PATH="$root" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
       -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
       >"$dir.log" 2>&1 || ! cmake --build "$dir" >>"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    fail "$what: the consumer does not build with find_package(icvhost)"
    return
  fi
  local found
  found=$(sed -n 's/^icvhost_DIR:PATH=//p' "$dir/CMakeCache.txt")
  [ "$found" = "$root/$libdir/cmake/icvhost" ] || fail "$what: find_package(icvhost) found '$found'"
  run_consumer "$dir/consumer" "$what, find_package"
}

case $mode in
tree)
  root=$work/prefix
  install_into "$root"
  check_tree "$root" "install tree"
  build_cmake_consumer "$root" "$work/consumer-cmake" "install tree"
  ;;
pkgconfig)
  need pkg-config "the consumer cannot be built with pkg-config"
  root=$work/prefix
  install_into "$root"
  # Only the tree's own .pc files.
  export PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig PKG_CONFIG_PATH=
  if ! pkg-config --exists --print-errors icvhost; then
    fail "pkg-config does not find icvhost in $root"
  else
    moddir=$(pkg-config --variable=moduledir icvhost)
    [ "$(realpath "$moddir")" = "$root/$libdir/icv" ] || fail "pkg-config moduledir is $moddir"
    read -r -a pc_cflags <<<"$(pkg-config --cflags icvhost)"
    read -r -a pc_libs <<<"$(pkg-config --libs icvhost)"
    if "$cxx" "${cxxflags[@]}" "${pc_cflags[@]}" "-DICV_CONSUMER_MODULE_DIR=\"$moddir\"" \
         "$src/tests/install/consumer/consumer.cpp" -o "$work/consumer-pc" "${pc_libs[@]}"; then
      run_consumer "$work/consumer-pc" "pkg-config"
    else
      fail "the consumer does not build with pkg-config --cflags --libs icvhost"
    fi
  fi
  ;;
package)
  need dpkg-deb "the Debian package cannot be unpacked"
  if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB" >&2
    exit 1
  fi
  # The runtime, the development files and, when it is built, the Python
  # codec: each a package of its own, unpacked here into one tree.
  debs=("$work"/pkg/*.deb)
  names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
  want="iso2022kr-icv iso2022kr-icv-dev "
  if [ -d "$build/python/icv" ]; then want="iso2022kr-icv iso2022kr-icv-dev python3-icv "; fi
  [ "$names" = "$want" ] || { echo "FAIL: cpack made the packages $names, not $want" >&2; exit 1; }
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  for deb in "${debs[@]}"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$pkg: version is not $version"
    for field in Package Maintainer Description Architecture Section; do
      [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$pkg: field $field is empty"
    done
    if command -v dpkg >/dev/null; then
      [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "$pkg: architecture is not $(dpkg --print-architecture)"
    fi
    dpkg-deb -c "$deb" | grep "/share/doc/$pkg/copyright\$" >/dev/null || fail "$pkg: no share/doc/$pkg/copyright"
    dpkg-deb -x "$deb" "$work/unpacked"
  done
  # icvconv, the modules and the codec need the C and C++ libraries at least.
  for pkg in iso2022kr-icv python3-icv; do
    deb=$(ls "$work"/pkg/"$pkg"_*.deb 2>/dev/null || true)
    [ -z "$deb" ] || dpkg-deb -f "$deb" Depends | grep 'libc6' >/dev/null || fail "$pkg: dependencies do not name libc6"
  done
  deb=$(ls "$work"/pkg/iso2022kr-icv-dev_*.deb)
  dpkg-deb -f "$deb" Depends | grep "iso2022kr-icv (= $version)" >/dev/null || fail "iso2022kr-icv-dev: does not depend on the runtime"
  root=$work/unpacked$prefix
  # Exactly what cmake --install puts under the prefix, and each package's
  # share/doc/<package>/.
  install_into "$work/prefix"
  diff <(cd "$work/prefix" && find . | sort) \
       <(cd "$root" && find . | grep -v -E '^\./share/doc($|/)' | sort) >"$work/files.diff" ||
    { fail "the packages' files under $prefix differ from the install tree:"; cat "$work/files.diff" >&2; }
  extra=$(cd "$work/unpacked" && find . -mindepth 1 -type f | grep -v "^.$prefix/" || true)
  [ -z "$extra" ] || fail "package files outside $prefix: $extra"
  check_tree "$root" "unpacked package"
  build_cmake_consumer "$root" "$work/consumer-deb" "unpacked package"
  ;;
*)
  echo "check_install.sh: unknown mode $mode" >&2
  exit 2
  ;;
esac
[ "$status" -eq 0 ] && echo "ok: $mode"
exit "$status"
