#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from this build, its
# control fields and file list, lintian, and an install into a throw-away
# root where the desktop entry must be valid and claim vrn:// links.
#
# Usage: package_test.sh BUILD_DIR OUT_DIR
set -euo pipefail
[ $# -eq 2 ] || {
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
}
build="$1" out="$2"
rm -rf "$out"
mkdir -p "$out"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok  $*"; }

# --- Build it.
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$out/cpack.log")"
version="$("$build/vrn-helper" --version)"
version="${version#vrn-helper }"
arch="$(dpkg --print-architecture)"
deb="$out/vrn-helper_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$out")"
ok "built $(basename "$deb")"

# --- Control fields.
dpkg-deb --info "$deb" >"$out/info.txt"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vrn-helper ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), the binary says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends="$(field Depends)"
# dpkg-shlibdeps found the libraries the binary links.
depended="$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')"
for library in libc6 libstdc++6 libqt6widgets6 libqt6network6 libqt6dbus6 libdbus-1-3 libpulse0 libsoxr0 libssl3; do
  grep -qxF "$library" <<<"$depended" || fail "Depends lacks $library: $depends"
done
# Every dependency is installable here (a simulated install changes nothing).
apt-get install --simulate "$deb" >"$out/simulate.txt" 2>&1 ||
  fail "the dependencies cannot be met: $(tail -n 5 "$out/simulate.txt")"
ok "control: vrn-helper $version $arch, Depends: $depends"

# --- File list: exactly these paths, nothing else.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort \
  >"$out/files.txt"
{
  echo /usr/bin/vrn-helper
  echo /usr/share/applications/vrn-helper.desktop
  echo /usr/share/doc/vrn-helper/changelog.gz
  echo /usr/share/doc/vrn-helper/copyright
  for size in 16 24 32 48 64 128 256 512; do
    echo "/usr/share/icons/hicolor/${size}x${size}/apps/vrn-helper.png"
  done
  echo /usr/share/man/man1/vrn-helper.1.gz
  grep '^/usr/share/metainfo/.*\.metainfo\.xml$' "$out/files.txt" || echo "(a metainfo file)"
} | sort >"$out/files-expected.txt"
diff -u "$out/files-expected.txt" "$out/files.txt" || fail "unexpected file list"
ok "files: $(wc -l <"$out/files.txt") as expected"

# --- lintian: no error (warnings and notes are shown).
status=0
lintian --fail-on error --tag-display-limit 0 --display-info "$deb" >"$out/lintian.txt" 2>&1 ||
  status=$?
sed 's/^/    lintian: /' "$out/lintian.txt"
[ "$status" = 0 ] || fail "lintian reports errors or could not run (status $status)"
ok "lintian: no error"

# --- Install into a throw-away root and remove it again. The root has no
# libraries, so dependencies are not checked there (done above).
root="$out/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless --install "$deb" \
  >"$out/install.log" 2>&1 || fail "dpkg --install: $(cat "$out/install.log")"
[ "$("$root/usr/bin/vrn-helper" --version)" = "vrn-helper $version" ] ||
  fail "the installed binary does not print its version"
applications="$root/usr/share/applications"
desktop-file-validate "$applications/vrn-helper.desktop" || fail "desktop entry not valid"
grep -qx 'Exec=vrn-helper %u' "$applications/vrn-helper.desktop" || fail "no Exec=vrn-helper %u"
grep -qx 'MimeType=x-scheme-handler/vrn;' "$applications/vrn-helper.desktop" ||
  fail "no MimeType=x-scheme-handler/vrn;"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >"$out/appstream.txt" ||
  fail "metainfo not valid: $(cat "$out/appstream.txt")"
grep -q "<release version=\"$version\"" "$root"/usr/share/metainfo/*.metainfo.xml ||
  fail "the metainfo's release is not $version"
ok "installed: desktop entry and metainfo valid, binary prints $version"

# What dpkg's desktop-file-utils trigger does on a real system: the desktop
# database then names the helper for vrn:// links.
update-desktop-database "$applications"
grep -qx 'x-scheme-handler/vrn=vrn-helper.desktop;' "$applications/mimeinfo.cache" ||
  fail "the desktop database does not list the helper for vrn://"

# The README's one line, in a fresh home where another program also claims
# vrn:// links and wins before the line.
home="$out/home"
mkdir -p "$home/.local/share/applications"
printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Other' 'Exec=other %u' \
  'MimeType=x-scheme-handler/vrn;' >"$home/.local/share/applications/aa-other.desktop"
update-desktop-database "$home/.local/share/applications"
# xdg-mime takes a default only when its program is on the PATH.
as_user() {
  env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID \
    PATH="$root/usr/bin:$PATH" \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_DIRS="$home/.xdg" XDG_DATA_DIRS="$root/usr/share" "$@"
}
before="$(as_user xdg-mime query default x-scheme-handler/vrn)"
[ "$before" = aa-other.desktop ] || fail "before the README line another handler should win: $before"
readme_line="$(grep -m 1 '^xdg-mime default ' "$(dirname "$0")/../../README.md")"
[ -n "$readme_line" ] || fail "the README has no xdg-mime default line"
as_user bash -c "$readme_line"
after="$(as_user xdg-mime query default x-scheme-handler/vrn)"
[ "$after" = vrn-helper.desktop ] || fail "after '$readme_line' xdg-mime names: $after"
ok "xdg-mime query default x-scheme-handler/vrn: $after after '$readme_line'"

dpkg --root="$root" --force-depends --force-script-chrootless --purge vrn-helper \
  >>"$out/install.log" 2>&1 || fail "dpkg --purge: $(cat "$out/install.log")"
left="$(find "$root/usr" -type f ! -name mimeinfo.cache)"
[ -z "$left" ] || fail "files left after purge: $left"
ok "purged: no file left"
