# Installs the Debian packages the build and the tests need, only when one is
# missing (a second run costs nothing). Sourced by the other scripts.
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
  cmake ninja-build pkg-config g++ git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libhowardhinnant-date-dev tzdata
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libsimdjson-dev
  libsecret-1-dev dbus gnome-keyring
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  clang-14 libclang-rt-14-dev
)
