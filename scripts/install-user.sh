#!/usr/bin/env bash
# Installs pellow-marsk for the current user, from the tarball that scripts/package.sh makes:
#   ~/.local/lib/pellow-marsk-versions/<version>-<stamp>/   one installed version: the program, its
#       agent adapter and its data files (share/: desktop entry, icons, metainfo, copyright file)
#   ~/.local/lib/pellow-marsk    a link to the version in use
#   ~/.local/bin/pellow-marsk    a link to the program, through that link
#   ~/.local/share/applications, icons/hicolor, metainfo, doc   links to the data files, through it
#       too (a file of the person's own at one of those paths stays, and the program's is not linked)
# Usage: install-user.sh [pellow-marsk-<version>-linux-<arch>.tar.gz]
#   with no argument: the tree this script sits in (inside an unpacked tarball, as the program's
#   updater runs it), else the newest tarball in the checkout's dist/. A second run is an update;
#   preferences and projects (in ~/.config and ~/.local/share/<identifier>) are never touched.
# An update is one switch: the new version is laid in a folder of its own beside the old, then the
# link is renamed over in one step, so a crash leaves either the old version whole or the new one.
# Data files the new version no longer ships are removed after the switch. The version that was in
# use stays until the new one has started once (the program removes it then), or until the next
# install, and while any copy of it still runs. The install keeps a copy of this script as ~/.local/lib/pellow-marsk/uninstall.sh; run
# so (or with --uninstall) it removes the program, its files (those of earlier versions too), the
# folders the install made (never one that was there before) and the menu and icon caches it
# made; caches that were there before are brought up to date instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
prefix=${PM_INSTALL_PREFIX:-${HOME:?HOME is not set}/.local}
mode=install
[ "${1:-}" = "--uninstall" ] && mode=uninstall
if [ "$(basename "$0")" = uninstall.sh ]; then
  # The installed copy: it sits in <prefix>/lib/pellow-marsk-versions/<version>, or in the
  # <prefix>/lib/pellow-marsk folder of an install made before versions had folders of their own.
  mode=uninstall
  if [ "$(basename "$(dirname "$here")")" = pellow-marsk-versions ]; then
    prefix=$(cd "$here/../../.." && pwd)
  else
    prefix=$(cd "$here/../.." && pwd)
  fi
fi
lib=$prefix/lib/pellow-marsk
versions=$prefix/lib/pellow-marsk-versions
# What every install made or is about to make, written before it makes it: the data files' links
# and the folders and caches that were not there before. An install killed at any point leaves them
# named here, for the next install and for the uninstall.
journal_links=$versions/.links
journal_made=$versions/.made

# The lists that exist of those named, one after the other.
lists() {
  local l
  for l; do [ -f "$l" ] && cat "$l"; done
  return 0
}
installed_files() {
  # The entry and the metainfo are named after the identifier: whatever names the tree has.
  [ -d "$1/share" ] || return 0
  (cd "$1" && find share -type f | LC_ALL=C sort)
}
# The installed data files, each a link into the version in use (or, from an install made before,
# a copy): what the lists name and nothing the person put there. A link an install was killed
# before renaming into place goes too.
remove_installed() {
  local f
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    if [ -L "$prefix/$f" ] || [ -f "$prefix/$f" ]; then rm -f "$prefix/$f"; fi
    if [ -L "$prefix/$f.pellow-marsk-new" ]; then rm -f "$prefix/$f.pellow-marsk-new"; fi
  done
}
# Replaces a list whole: a kill leaves the old one or the new one.
write_list() {
  cat >"$1.tmp-$$"
  mv -f "$1.tmp-$$" "$1"
}

# The caches the menus and icon themes read, each beside the files it indexes.
apps=$prefix/share/applications
icons=$prefix/share/icons/hicolor
refresh_caches() {
  if [ -d "$apps" ] && command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$apps" || true
  fi
  if [ -f "$icons/index.theme" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -f -t "$icons" || true
  fi
}

if [ "$mode" = uninstall ]; then
  # This version's files, those only an earlier version had and those an install was killed making.
  lists "$lib/.installed-files" "$lib/.installed-previous" "$journal_links" | LC_ALL=C sort -u | remove_installed
  [ -L "$prefix/bin/pellow-marsk" ] && rm -f "$prefix/bin/pellow-marsk"
  [ -L "$prefix/bin/.pellow-marsk-new" ] && rm -f "$prefix/bin/.pellow-marsk-new"
  [ -L "$prefix/lib/.pellow-marsk.link" ] && rm -f "$prefix/lib/.pellow-marsk.link"
  made=$(lists "$lib/.installed-made" "$journal_made" | sort -u)
  if [ -L "$lib" ]; then rm -f "$lib"; else rm -rf "$lib"; fi
  rm -rf "$versions"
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
# The package's folders are copied and written into: one that is a link would send them wherever it
# points.
if [ -L "$tree" ] || [ -L "$tree/lib" ] || [ -L "$tree/lib/pellow-marsk" ] || [ -L "$tree/share" ] ||
  [ -n "$(find "$tree/lib/pellow-marsk" "$tree/share" -type l -xtype d -print -quit 2>/dev/null)" ]; then
  echo "install-user: refused: the package's folders are links" >&2
  exit 1
fi
version=$(basename "$tree")
version=${version#pellow-marsk-}
case $version in *[!A-Za-z0-9.+~-]* | '') version=unknown ;; esac

# What this install makes that was not there before (folders end with "/", paths relative to the
# prefix, "./" the prefix itself): the uninstall removes those and nothing else. An update keeps
# what the first install made.
installed_files "$tree" >"$work/shipped"
# A data file at one of the install's paths that no install of this program put there (a person's
# own desktop entry, say) stays theirs: no link goes over it, and no list names it for removal.
lists "$lib/.installed-files" "$lib/.installed-previous" "$journal_links" | LC_ALL=C sort -u >"$work/ours"
: >"$work/theirs"
while IFS= read -r f; do
  if { [ -e "$prefix/$f" ] || [ -L "$prefix/$f" ]; } && [ "$(readlink "$prefix/$f" 2>/dev/null)" != "$lib/$f" ] &&
    ! grep -qxF -- "$f" "$work/ours"; then
    echo "install-user: $prefix/$f is not this program's: it is left as it is" >&2
    echo "$f" >>"$work/theirs"
  fi
done <"$work/shipped"
LC_ALL=C comm -23 "$work/shipped" "$work/theirs" >"$work/files"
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
{ made; lists "$lib/.installed-made" "$journal_made"; } | sort -u >"$work/made"
# What earlier versions installed (or killed installs began to) and this one does not ship:
# removed once it is in use.
lists "$lib/.installed-files" "$lib/.installed-previous" "$journal_links" | LC_ALL=C sort -u |
  LC_ALL=C comm -23 - "$work/files" >"$work/previous"

mkdir -p "$versions"
write_list "$journal_made" <"$work/made"
LC_ALL=C sort -u "$work/files" "$work/previous" | write_list "$journal_links"
mkdir -p "$prefix/bin" "$prefix/share"
# An install made before versions had folders of their own: its folder becomes the version in use.
if [ -d "$lib" ] && [ ! -L "$lib" ]; then
  mv "$lib" "$versions/earlier"
  ln -s pellow-marsk-versions/earlier "$prefix/lib/.pellow-marsk.link"
  mv -T "$prefix/lib/.pellow-marsk.link" "$lib"
fi
current=$(readlink "$lib" 2>/dev/null || true)
# Folders of updates that never finished (a crash, a kill) and versions older than the one in use,
# but not one a copy still runs: a running copy holds a shared lock on its program for its whole
# life, and the version goes at a later start or install, once no copy runs it.
for d in "$versions"/.new-* "$versions"/*; do
  [ -e "$d" ] || continue
  [ "pellow-marsk-versions/$(basename "$d")" = "$current" ] && continue
  if [ -f "$d/pellow-marsk" ] && command -v flock >/dev/null 2>&1; then
    flock -xn "$d/pellow-marsk" rm -rf "$d" || echo "install-user: $(basename "$d") stays while a copy of it runs"
  else
    rm -rf "$d"
  fi
done

# The new version, laid whole in a folder of its own; it takes its final name once complete.
stamp=$(date +%Y%m%d%H%M%S)-$$
name=$version-$stamp
staging=$versions/.new-$stamp
cp -a "$tree/lib/pellow-marsk" "$staging"
exe=$prefix/bin/pellow-marsk
while IFS= read -r f; do
  mkdir -p "$(dirname "$staging/$f")"
  case $f in
    share/applications/*.desktop)
      # ~/.local/bin is not on every desktop session's PATH: the entry names the program in full.
      # A path the entry's quoting rules would need escapes for keeps the bare name instead.
      case $exe in
        *[!A-Za-z0-9/._+-]*)
          echo "install-user: $exe has characters a desktop entry cannot carry bare; the entry runs pellow-marsk from PATH" >&2
          install -m 0644 "$tree/$f" "$staging/$f"
          ;;
        *) sed -e "s|^Exec=pellow-marsk$|Exec=$exe|" -e "s|^TryExec=pellow-marsk$|TryExec=$exe|" "$tree/$f" >"$staging/$f" ;;
      esac
      ;;
    *) install -m 0644 "$tree/$f" "$staging/$f" ;;
  esac
done <"$work/shipped"
cp "$work/files" "$staging/.installed-files"
cp "$work/previous" "$staging/.installed-previous"
cp "$work/made" "$staging/.installed-made"
install -m 0755 "$0" "$staging/uninstall.sh"
sync -f "$staging" 2>/dev/null || true
mv -T "$staging" "$versions/$name"

# The data files' links go through the version link: each names the same path in every version.
# A file that only the new version has shows once the link is switched.
while IFS= read -r f; do
  mkdir -p "$(dirname "$prefix/$f")"
  if [ "$(readlink "$prefix/$f" 2>/dev/null)" != "$lib/$f" ]; then
    ln -sfn "$lib/$f" "$prefix/$f.pellow-marsk-new"
    mv -T "$prefix/$f.pellow-marsk-new" "$prefix/$f"
  fi
done <"$work/files"
ln -sfn "$lib/pellow-marsk" "$prefix/bin/.pellow-marsk-new"
mv -T "$prefix/bin/.pellow-marsk-new" "$prefix/bin/pellow-marsk"

# The switch: one rename of the version link.
ln -sfn "pellow-marsk-versions/$name" "$prefix/lib/.pellow-marsk.link"
mv -T "$prefix/lib/.pellow-marsk.link" "$lib"

remove_installed <"$work/previous"
write_list "$journal_links" <"$work/files"
# The menus and icon caches pick the new files up (and forget the dropped ones); both tools are
# optional.
refresh_caches
echo "pellow-marsk $version installed in $lib; start it from the menu or with $exe"
echo "to remove it: $lib/uninstall.sh"
