#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Idempotent: only
# missing packages are installed. Packages may list extra needs in <package>/apt-packages.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev nlohmann-json3-dev
  libglib2.0-dev libglib2.0-bin libgtk-4-dev libadwaita-1-dev librsvg2-dev
  libicu-dev libpsl-dev libcurl4-openssl-dev libyaml-cpp-dev
  xvfb xauth dbus-daemon dbus-bin python3 openssl curl locales
)
for f in "$root"/*/apt-packages.txt; do
  [ -f "$f" ] || continue
  while read -r p _; do
    [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p")
  done < "$f"
done

# Node runs reference implementations in a few cross-check tests; Debian's is enough.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Locales the number and text tests switch to (decimal comma, right-to-left).
need_locales=()
for l in fr_FR.UTF-8 ar_EG.UTF-8 zh_CN.UTF-8 en_US.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qi "^${l%%.*}\.utf-\?8$"; then need_locales+=("$l"); fi
done
for l in "${need_locales[@]}"; do
  "${sudo_cmd[@]}" localedef -i "${l%%.*}" -f UTF-8 "$l" || echo "warning: could not generate locale $l"
done

# WebSockets need libcurl 8.11 or later; Debian 12 has it in bookworm-backports.
"$root/kiv-part-http/setup-backports.sh"
