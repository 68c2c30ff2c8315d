# Installs the Debian packages the build and the tests need, only when one is
# missing (a second run costs nothing), and holds the settings of the
# sanitizer builds. Sourced by the other scripts.
varnoc_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

VARNOC_BUILD_PACKAGES=(
  cmake ninja-build pkg-config g++ git python3-pygit2
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libhowardhinnant-date-dev tzdata
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libsimdjson-dev
  libsecret-1-dev dbus gnome-keyring
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  chromium
  clang-14 libclang-rt-14-dev lld llvm-14
)

# What scripts/run installs beside the build's packages: secret-tool
# (libsecret-tools), with which a person places the API key in the keyring.
VARNOC_RUN_PACKAGES=(
  libsecret-tools
)

# The sanitizer builds use clang 14 at -O1 with line tables only: quicker to
# compile and link than -O2 -g, and the sanitizers' reports still name file
# and line. NDEBUG stays defined, as in every other build.
VARNOC_SANITIZER_FLAGS=(
  -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
)

# varnoc_configure_test_build DIR: the one build that scripts/test and
# scripts/fuzz share, with AddressSanitizer and UBSan, holding the tests and
# the libFuzzer targets, every warning an error. The test files themselves
# are compiled without optimization (half the compile time; the code under
# test keeps -O1).
varnoc_configure_test_build() {
  cmake -S . -B "$1" "${VARNOC_SANITIZER_FLAGS[@]}" -DVARNOC_SANITIZE=ON -DVARNOC_FUZZ=ON \
    -DVARNOC_QUICK_TESTS=ON -DVARNOC_WERROR=ON >/dev/null
}

# The release build that scripts/run starts: g++, Release.
VARNOC_RELEASE_FLAGS=(-G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release)

# varnoc_configure_release_build DIR [CMAKE_OPTION...]: the release build in
# DIR, with the options given.
varnoc_configure_release_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "${VARNOC_RELEASE_FLAGS[@]}" "$@" >/dev/null
}

if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
  export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}external_symbolizer_path=/usr/lib/llvm-14/bin/llvm-symbolizer"
fi
