#!/usr/bin/env bash
# Installs what the program needs, builds it, registers the bramblecrest: link handler for this user
# and starts the program on its local vault, with the local cloud (scripts/cloud.sh) unless
# BRAMBLECREST_CLOUD_URL names another one. The local cloud stops when the program ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
BC_BUILD_TESTS="${BC_BUILD_TESTS:-OFF}"
bash "$root/scripts/build.sh" -DBC_BUILD_TESTS="$BC_BUILD_TESTS" -DBC_BUILD_BENCH=OFF
build="${BC_BUILD_DIR:-$root/build}"
exe="$build/host/bramblecrest"

# Desktop entry so bramblecrest: links open the program, with the program's icon.
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
apps="$data_home/applications"
icons="$data_home/icons/hicolor/512x512/apps"
mkdir -p "$apps" "$icons"
cp "$root/assets/root/app-icon.png" "$icons/bramblecrest.png"
cat > "$apps/bramblecrest.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Bramblecrest
Comment=Orthopedic Surgical Knowledge System
Exec=bash "$root/scripts/cloud.sh" run "$exe" %u
Icon=bramblecrest
Terminal=false
Categories=Office;MedicalSoftware;
MimeType=x-scheme-handler/bramblecrest;
DESKTOP
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database "$apps" || true; fi
if command -v xdg-mime >/dev/null 2>&1; then xdg-mime default bramblecrest.desktop x-scheme-handler/bramblecrest || true; fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting under a virtual display (xvfb-run)."
  exec xvfb-run -a bash "$root/scripts/cloud.sh" run "$exe" "$@"
fi
exec bash "$root/scripts/cloud.sh" run "$exe" "$@"
