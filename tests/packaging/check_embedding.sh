#!/usr/bin/env bash
# Checks that the project builds when another project adds it with
# add_subdirectory: a throwaway top-level project adds the source tree,
# configures it with its defaults (no tests, no benchmarks, no packages of
# ours) and builds the pieces that name files: the catalogs, the compressed
# manual pages and changelog, the AppStream metadata, and the library under
# all others. Everything lands in the added project's binary folder.
# Arguments: the source tree, cmake, the generator, the C++ compiler.
set -euo pipefail
source="$(cd "$1" && pwd)"
cmake="$2"
generator="$3"
compiler="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# Paths go through PROJECT_SOURCE_DIR or CMAKE_CURRENT_SOURCE_DIR: the
# top-level ones point to the embedding project. Only the test for being the
# top-level project may name them.
if grep -rnE --include=CMakeLists.txt --include='*.cmake' '\bCMAKE_(SOURCE|BINARY)_DIR\b' \
    "$source/CMakeLists.txt" "$source/src" "$source/data" "$source/packaging" "$source/tests" \
    "$source/bench" 2>/dev/null |
    grep -v 'if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)' >"$work/top-level-paths"; then
    fail "files named through the top-level project's folders: $(cat "$work/top-level-paths")"
fi

mkdir "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(outer LANGUAGES CXX)
add_subdirectory("$source" neotandro)
EOF
build="$work/build"
"$cmake" -G "$generator" -S "$work/outer" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"; fail "the embedding project does not configure"; }
grep -q '^TANDRO_BUILD_TESTS:BOOL=OFF$' "$build/CMakeCache.txt" ||
    fail "an embedded build builds the tests by default"
grep -q '^TANDRO_BUILD_BENCH:BOOL=OFF$' "$build/CMakeCache.txt" ||
    fail "an embedded build builds the benchmarks by default"
[ ! -e "$build/CPackConfig.cmake" ] || fail "the embedded project set up CPack for the embedding one"

"$cmake" --build "$build" -j 2 --target catalog_databases package_gzipped tandro_base \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the embedded pieces do not build"; }
inner="$build/neotandro"
for f in ngpgames.db wsgames.db knowngood.db packaging/changelog.gz packaging/neotandro.1.gz \
    packaging/neotandro-cli.1.gz packaging/org.neotandro.NeoTandro.metainfo.xml; do
    [ -s "$inner/$f" ] || fail "not built in the embedded project's folder: $f"
done
for f in ngpgames.db packaging; do
    [ ! -e "$build/$f" ] || fail "$f was made in the embedding project's folder"
done
find "$inner" -name 'libtandro_base.a' | grep -q . || fail "the base library was not built"

echo "embedding ok"
