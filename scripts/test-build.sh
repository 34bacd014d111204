# Sourced by scripts/test and scripts/flake-hunt: builds the test tree with
# warnings as errors and the address and undefined-behaviour sanitizers in
# build/test, and sets the environment its tests run in. Needs $root.
build="$root/build/test"
# Ninja where the machine has it (install-deps installs it); a build tree keeps
# the generator it was made with.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake "${generator[@]}" -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTANDRO_WERROR=ON -DTANDRO_SANITIZE=ON \
    -DTANDRO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
