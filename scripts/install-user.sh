#!/usr/bin/env bash
# Installs pellow-marsk for the current user, from the tarball that scripts/package.sh makes:
#   ~/.local/lib/pellow-marsk/   the program and its agent adapter (the updater replaces it here)
#   ~/.local/bin/pellow-marsk    a link to it
#   ~/.local/share/applications, icons/hicolor, metainfo   the desktop entry, icons and metainfo
# Usage: install-user.sh [pellow-marsk-<version>-linux-<arch>.tar.gz]
#   with no argument: the tree this script sits in (inside an unpacked tarball), else the newest
#   tarball in the checkout's dist/. A second run replaces the program; preferences and projects
#   (in ~/.config and ~/.local/share/<identifier>) are never touched. --uninstall removes it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${PM_INSTALL_PREFIX:-${HOME:?HOME is not set}/.local}
lib=$prefix/lib/pellow-marsk

installed_files() {
  # The entry and the metainfo are named after the identifier: whatever names the tree has.
  (cd "$1" && find share -type f | sort)
}

if [ "${1:-}" = "--uninstall" ]; then
  if [ -f "$lib/.installed-files" ]; then
    while IFS= read -r f; do rm -f "$prefix/$f"; done <"$lib/.installed-files"
  fi
  rm -f "$prefix/bin/pellow-marsk"
  rm -rf "$lib"
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$prefix/share/applications" || true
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

# The program's folder is replaced whole: the new one is laid beside it, then swapped in.
mkdir -p "$prefix/lib" "$prefix/bin" "$prefix/share"
rm -rf "$lib.new" "$lib.old"
cp -a "$tree/lib/pellow-marsk" "$lib.new"
installed_files "$tree" >"$lib.new/.installed-files"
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
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$prefix/share/applications" || true
command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/index.theme" ] &&
  gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
echo "pellow-marsk installed in $lib; start it from the menu or with $prefix/bin/pellow-marsk"
