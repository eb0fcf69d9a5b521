#!/usr/bin/env bash
# Fetches the Debian source package $1 (e.g. lua5.4, bullet, imgui) into the
# shared cache and prints the unpacked source folder. The machine's apt
# configuration is never touched: a private sources list and state folder
# under the cache are used instead. A second call with the same package finds
# the cached folder and does no network work.
set -euo pipefail
pkg="$1"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vantor"
apt_dir="$cache/apt"
src_root="$cache/src"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_root"

# Fast path: already unpacked.
marker=$(ls -d "$src_root/$pkg"-*/.vantor-complete 2>/dev/null | head -n1 || true)
if [[ -n "$marker" ]]; then
  dirname "$marker"
  exit 0
fi

command -v dpkg-source >/dev/null || { echo "debian-source: dpkg-dev is missing" >&2; exit 1; }

# deb-src lines for the suites the machine itself uses (bookworm by default).
list="$apt_dir/sources.list"
if [[ ! -s "$list" ]]; then
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  {
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite-updates main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $suite-security main"
  } > "$list"
fi
opts=(-o "Dir::Etc::SourceList=$list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
      -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

# Serialise concurrent fetches (parallel builds may ask for two packages).
exec 9>"$apt_dir/lock"
flock 9
marker=$(ls -d "$src_root/$pkg"-*/.vantor-complete 2>/dev/null | head -n1 || true)
if [[ -n "$marker" ]]; then dirname "$marker"; exit 0; fi

if ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
  apt-get "${opts[@]}" -qq update >&2
fi
work="$src_root/.work-$pkg"
rm -rf "$work"; mkdir -p "$work"
(cd "$work" && apt-get "${opts[@]}" -qq source "$pkg" >&2)
dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
name=$(basename "$dir")
rm -rf "$src_root/${name:?}"
mv "$dir" "$src_root/$name"
rm -rf "$work"
touch "$src_root/$name/.vantor-complete"
echo "$src_root/$name"
