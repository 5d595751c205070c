#!/usr/bin/env bash
# Installs pellow-marsk for the current user, from the tarball that scripts/package.sh makes:
#   ~/.local/lib/pellow-marsk/   the program and its agent adapter (the updater replaces it here)
#   ~/.local/bin/pellow-marsk    a link to it
#   ~/.local/share/applications, icons/hicolor, metainfo   the desktop entry, icons and metainfo
# Usage: install-user.sh [pellow-marsk-<version>-linux-<arch>.tar.gz]
#   with no argument: the tree this script sits in (inside an unpacked tarball), else the newest
#   tarball in the checkout's dist/. A second run replaces the program; preferences and projects
#   (in ~/.config and ~/.local/share/<identifier>) are never touched.
# The install keeps a copy of this script as ~/.local/lib/pellow-marsk/uninstall.sh; run so (or
# with --uninstall) it removes the program, its files, the folders the install made (never one
# that was there before) and the menu and icon caches it made; caches that were there before
# are brought up to date instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${PM_INSTALL_PREFIX:-${HOME:?HOME is not set}/.local}
mode=install
[ "${1:-}" = "--uninstall" ] && mode=uninstall
if [ "$(basename "$0")" = uninstall.sh ]; then
  # The installed copy: it sits in <prefix>/lib/pellow-marsk.
  mode=uninstall
  prefix=$(cd "$here/../.." && pwd)
fi
lib=$prefix/lib/pellow-marsk

installed_files() {
  # The entry and the metainfo are named after the identifier: whatever names the tree has.
  (cd "$1" && find share -type f | sort)
}

# The caches the menus and icon themes read, each beside the files it indexes.
apps=$prefix/share/applications
icons=$prefix/share/icons/hicolor
refresh_caches() {
  if [ -d "$apps" ] && command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$apps" || true
  fi
  if [ -f "$icons/index.theme" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -t "$icons" || true
  fi
}

if [ "$mode" = uninstall ]; then
  if [ -f "$lib/.installed-files" ]; then
    while IFS= read -r f; do rm -f "$prefix/$f"; done <"$lib/.installed-files"
  fi
  [ -L "$prefix/bin/pellow-marsk" ] && rm -f "$prefix/bin/pellow-marsk"
  made=$(cat "$lib/.installed-made" 2>/dev/null || true)
  rm -rf "$lib"
  # Caches this install made go; the ones that were there before are brought up to date.
  refresh_caches
  while IFS= read -r c; do [ -n "$c" ] && [ -f "$prefix/$c" ] && rm -f "$prefix/$c"; done <<<"$(grep -v '/$' <<<"$made" || true)"
  # Then the folders it made, deepest first, each only when nothing else has come into it.
  while IFS= read -r d; do [ -n "$d" ] && rmdir "$prefix/${d%/}" 2>/dev/null || true; done <<<"$(grep '/$' <<<"$made" | sort -r || true)"
  [ -n "$(grep -x './' <<<"$made" || true)" ] && rmdir "$prefix" 2>/dev/null || true
  echo "pellow-marsk removed from $prefix"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
  tar -xzf "$1" -C "$work"
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'pellow-marsk-*' | head -1)
elif [ -x "$here/lib/pellow-marsk/pellow-marsk" ]; then
  tree=$here
else
  tarball=$(ls -t "$here/../dist"/pellow-marsk-*.tar.gz 2>/dev/null | head -1 || true)
  if [ -z "$tarball" ]; then
    echo "install-user: no tarball given and none in dist/; run scripts/package.sh first" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'pellow-marsk-*' | head -1)
fi
if [ -z "${tree:-}" ] || [ ! -x "$tree/lib/pellow-marsk/pellow-marsk" ]; then
  echo "install-user: not a pellow-marsk tarball" >&2
  exit 1
fi

# What this install makes that was not there before (folders end with "/", paths relative to the
# prefix, "./" the prefix itself): the uninstall removes those and nothing else. An update keeps
# what the first install made.
installed_files "$tree" >"$work/files"
made() {
  [ -e "$prefix" ] || echo ./
  local d
  {
    printf '%s\n' lib/ bin/ share/
    while IFS= read -r f; do
      d=$(dirname "$f")
      while [ "$d" != . ]; do
        echo "$d/"
        d=$(dirname "$d")
      done
    done <"$work/files"
  } | sort -u | while IFS= read -r d; do [ -e "$prefix/$d" ] || echo "$d"; done
  [ -e "$apps/mimeinfo.cache" ] || echo share/applications/mimeinfo.cache
  [ -e "$icons/icon-theme.cache" ] || echo share/icons/hicolor/icon-theme.cache
}
{ made; cat "$lib/.installed-made" 2>/dev/null || true; } | sort -u >"$work/made"

# The program's folder is replaced whole: the new one is laid beside it, then swapped in.
mkdir -p "$prefix/lib" "$prefix/bin" "$prefix/share"
rm -rf "$lib.new" "$lib.old"
cp -a "$tree/lib/pellow-marsk" "$lib.new"
cp "$work/files" "$lib.new/.installed-files"
cp "$work/made" "$lib.new/.installed-made"
install -m 0755 "$0" "$lib.new/uninstall.sh"
[ -e "$lib" ] && mv "$lib" "$lib.old"
mv "$lib.new" "$lib"
rm -rf "$lib.old"
ln -sfn "$lib/pellow-marsk" "$prefix/bin/pellow-marsk"

while IFS= read -r f; do
  mkdir -p "$(dirname "$prefix/$f")"
  case $f in
    share/applications/*.desktop)
      # ~/.local/bin is not on every desktop session's PATH: the entry names the program in full.
      # A path the entry's quoting rules would need escapes for keeps the bare name instead.
      exe=$prefix/bin/pellow-marsk
      case $exe in
        *[!A-Za-z0-9/._+-]*)
          echo "install-user: $exe has characters a desktop entry cannot carry bare; the entry runs pellow-marsk from PATH" >&2
          cp "$tree/$f" "$prefix/$f"
          ;;
        *) sed -e "s|^Exec=pellow-marsk$|Exec=$exe|" -e "s|^TryExec=pellow-marsk$|TryExec=$exe|" "$tree/$f" >"$prefix/$f" ;;
      esac
      ;;
    *) install -m 0644 "$tree/$f" "$prefix/$f" ;;
  esac
done <"$lib/.installed-files"

# The menus and icon caches pick the new files up; both tools are optional.
refresh_caches
echo "pellow-marsk installed in $lib; start it from the menu or with $prefix/bin/pellow-marsk"
echo "to remove it: $lib/uninstall.sh"
