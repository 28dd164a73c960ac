# Shared by the scripts: paths and the three builds.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

need_setup() {
  # Cheap test of what set-up provides; the full set-up runs when it fails.
  command -v mipsel-linux-gnu-g++ >/dev/null && command -v ninja >/dev/null &&
    command -v cmake >/dev/null && command -v qemu-i386 >/dev/null &&
    [ -f /usr/src/googletest/CMakeLists.txt ] && [ -f "$top/.deps/versions" ] &&
    [ -d /usr/lib32 ] && [ -f /usr/lib32/libasan.so.8 ] && return 1
  return 0
}

ensure_setup() {
  if need_setup; then
    if [ "$(id -u)" = 0 ]; then "$top/scripts/setup"; else sudo "$top/scripts/setup"; fi
  fi
}

configure() { # name, extra cmake args...
  local name=$1; shift
  if [ ! -f "$build/$name/build.ninja" ]; then
    cmake -S "$top" -B "$build/$name" -G Ninja "$@" >/dev/null
  fi
}

# ninja quietly; on a failure, what failed and why (without the progress lines).
quiet_ninja() {
  local out
  out=$(ninja "$@" 2>&1) || { printf '%s\n' "$out" | grep -v '^\[[0-9]*/[0-9]*\] ' >&2; return 1; }
}

build_sim() {
  if [ -f "$top/tools/boardsim/CMakeLists.txt" ]; then
    [ -f "$build/sim/build.ninja" ] ||
      cmake -S "$top/tools/boardsim" -B "$build/sim" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    quiet_ninja -C "$build/sim" -j "$jobs"
  fi
}

boardsim_path() {
  [ -x "$build/sim/boardsim" ] && echo "$build/sim/boardsim"
}

build_target() {
  configure target -DVARNU_BUILD=target \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mipsel-toolchain.cmake" -DBOARDSIM="$build/sim/boardsim"
  quiet_ninja -C "$build/target" -j "$jobs"
}

build_host() {
  configure host -DVARNU_BUILD=host
  quiet_ninja -C "$build/host" -j "$jobs"
}

# The three build directories answer to one ctest run.
write_ctest_root() {
  mkdir -p "$build"
  {
    echo "# Runs the tests of every build directory."
    for d in host target sim; do
      [ -f "$build/$d/CTestTestfile.cmake" ] && echo "subdirs(\"$d\")"
    done
  } > "$build/CTestTestfile.cmake"
}
