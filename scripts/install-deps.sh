#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when everything is
# present it only runs one dpkg query and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libbrotli-dev nlohmann-json3-dev libicu-dev libfmt-dev libasio-dev libexpected-dev libattr1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgumbo-dev libacl1-dev
  xvfb xauth x11-utils imagemagick
  # File systems the write tests mount when run as root: loop images, tmpfs and USB-stick formats through FUSE.
  e2fsprogs dosfstools exfatprogs exfat-fuse fusefat
  # Overlay layers, btrfs subvolumes and file capabilities for the delete and write tests.
  btrfs-progs squashfs-tools libcap2-bin
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
