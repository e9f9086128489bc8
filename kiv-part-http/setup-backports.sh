#!/usr/bin/env bash
# Installs libcurl with WebSocket support (8.11 or later) from bookworm-backports.
# The suite is added from the machine's existing Debian source entries (same mirror,
# components and keyring), and only the named packages are taken from it, so no
# unrelated package is upgraded. Idempotent: does nothing once the versions are there.
set -euo pipefail

packages=(libcurl4 libcurl4-openssl-dev curl)
list=/etc/apt/sources.list.d/kiv-bookworm-backports.sources

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

installed_from_backports() {
  local p v
  for p in "${packages[@]}"; do
    v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
    case "$v" in *bpo*) ;; *) return 1 ;; esac
  done
}

if installed_from_backports; then
  echo "libcurl from bookworm-backports is already installed"
  exit 0
fi

if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  uris="" components="" signed_by=""
  # deb822 entries: the first stanza whose suites name plain "bookworm".
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    stanza=$(awk -v RS= '/(^|\n)Suites:[^\n]*(^|[ \t])bookworm([ \t]|\n|$)/ && /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {print; exit}' "$f")
    [ -n "$stanza" ] || continue
    uris=$(printf '%s\n' "$stanza" | sed -n 's/^URIs:[[:space:]]*//p' | head -n1)
    components=$(printf '%s\n' "$stanza" | sed -n 's/^Components:[[:space:]]*//p' | head -n1)
    signed_by=$(printf '%s\n' "$stanza" | sed -n 's/^Signed-By:[[:space:]]*//p' | head -n1)
    [ -n "$uris" ] && break
  done
  # One-line entries: "deb [options] URI bookworm components".
  if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
    line=$(grep -E '^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+bookworm[[:space:]]' /etc/apt/sources.list | head -n1 || true)
    if [ -n "$line" ]; then
      opts=$(printf '%s\n' "$line" | sed -n 's/^[[:space:]]*deb[[:space:]]*\[\([^]]*\)\].*/\1/p')
      rest=$(printf '%s\n' "$line" | sed -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//')
      uris=$(printf '%s\n' "$rest" | awk '{print $1}')
      components=$(printf '%s\n' "$rest" | cut -d' ' -f3-)
      signed_by=$(printf '%s\n' "$opts" | tr ' ' '\n' | sed -n 's/^signed-by=//p' | head -n1)
    fi
  fi
  if [ -z "$uris" ]; then
    echo "no Debian bookworm source entry found to derive bookworm-backports from" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: bookworm-backports"
    echo "Components: ${components:-main}"
    [ -n "$signed_by" ] && echo "Signed-By: $signed_by"
  } | "${sudo_cmd[@]}" tee "$list" >/dev/null
  echo "added bookworm-backports in $list"
fi

"${sudo_cmd[@]}" apt-get update -qq
targets=()
for p in "${packages[@]}"; do targets+=("$p/bookworm-backports"); done
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${targets[@]}"
