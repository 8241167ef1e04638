# Sourced by scripts/test and scripts/demo: the Debian packages the project builds and runs with,
# and one function that installs whichever of them are missing.
OVIX_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libssl-dev libboost1.81-dev nlohmann-json3-dev
  libjemalloc-dev libturbojpeg0-dev libfreetype-dev fonts-dejavu-core zlib1g-dev libzip-dev
  qt6-base-dev googletest
  curl openssl unzip zip sqlite3 iproute2
  libyaml-cpp-dev systemd
)
# The API description's linter runs on Node.js; a machine may have it from elsewhere than Debian.
command -v node >/dev/null || OVIX_PACKAGES+=(nodejs)
command -v npm >/dev/null || OVIX_PACKAGES+=(npm)

ovix_install_packages() {
  local missing=()
  local p
  for p in "${OVIX_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  # Another apt-get running on the machine holds the lock: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=600 update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends "${missing[@]}"
}
