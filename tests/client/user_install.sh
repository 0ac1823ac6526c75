#!/usr/bin/env bash
# Where an install puts the udev rule, by the prefix it runs with; and an
# ordinary user's whole install into a prefix of their own, which must write
# nowhere else. Exit status 77: skipped (no ordinary user to install as).
set -euo pipefail
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
manifest="$build/install_manifest.txt"
saved_manifest=""
cleanup() {
  # The manifest of the build's last install is put back as it was.
  if [ -n "$saved_manifest" ]; then
    if [ -e "$saved_manifest" ]; then mv -f "$saved_manifest" "$manifest"; else rm -f "$manifest"; fi
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

rule=70-pexavo-box.rules
while read -r prefix folder; do
  DESTDIR="$scratch/root" cmake --install "$build" --prefix "$prefix" --component udev >/dev/null
  if [ ! -f "$scratch/root$folder/$rule" ] || [ "$(find "$scratch/root" -type f | wc -l)" != 1 ]; then
    echo "prefix $prefix: the rule should be in $folder alone, found:" >&2
    find "$scratch/root" -type f >&2
    exit 1
  fi
  rm -rf "$scratch/root"
done <<'CASES'
/usr /usr/lib/udev/rules.d
/usr/ /usr/lib/udev/rules.d
/usr/local /etc/udev/rules.d
/opt/pexavo /opt/pexavo/lib/udev/rules.d
/usr/local/pexavo /usr/local/pexavo/lib/udev/rules.d
CASES

# The whole install, as an ordinary user: as root, as nobody, who must be able
# to read the build tree and write the manifest that cmake --install leaves in it.
as_user=()
if [ "$(id -u)" = 0 ]; then
  if ! id -u nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
    echo "skipped: running as root, and no user nobody or no setpriv to install as another user"
    exit 77
  fi
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  if ! "${as_user[@]}" test -r "$build/cmake_install.cmake"; then
    echo "skipped: the user nobody cannot read the build tree $build"
    exit 77
  fi
  chmod 755 "$scratch"
fi
saved_manifest="$scratch/manifest.saved"
if [ -e "$manifest" ]; then cp -p "$manifest" "$saved_manifest"; fi
home="$scratch/home"
mkdir "$home"
if [ ${#as_user[@]} != 0 ]; then
  install -m 644 -o nobody /dev/null "$manifest"
  chown nobody "$home"
fi
prefix="$home/prefix"
if ! (cd "$home" && "${as_user[@]}" cmake --install "$build" --prefix "$prefix" >"$home/log" 2>&1); then
  cat "$home/log" >&2
  echo "the install into $prefix failed" >&2
  exit 1
fi
test -f "$prefix/lib/udev/rules.d/$rule"
grep -q "^$prefix/.*/libpexavowin.so" "$manifest"
outside="$(grep -v "^$prefix/" "$manifest" || true)"
if [ -n "$outside" ]; then
  printf 'installed outside the prefix %s:\n%s\n' "$prefix" "$outside" >&2
  exit 1
fi
