#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git python3
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-pdf-dev qt6-websockets-dev qt6-httpserver-dev
  qt6-image-formats-plugins qt6-l10n-tools libqt6svg6 qcoro-qt6-dev libgl-dev
  qt6-multimedia-dev qt6-webengine-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav
  libhunspell-dev hunspell-en-us
  libsqlite3-dev libssl-dev libsodium-dev libgumbo-dev libzip-dev libbrotli-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib libpq-dev
  fonts-inter fonts-noto-color-emoji xvfb xauth libxtst6
  python3-cryptography antiword
  at-spi2-core python3-pyatspi dbus-x11
  nodejs $(command -v npm >/dev/null 2>&1 || echo npm)  # some nodejs builds bring npm and conflict with Debian's
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
