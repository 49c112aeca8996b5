#!/usr/bin/env bash
# Examines the built package: its file list with modes and owners, its
# control fields and changelog, lintian (no errors), the two units (each
# writes only to its own home, the same hardening, the refused start not
# restarted), every path that the units, the maintainer scripts and the home
# helper name, and systemd-analyze verify on the unpacked units.
#   package_contents.sh PACKAGE.deb VERSION
set -euo pipefail
source "$(dirname "$0")/package_tools.sh"
package_tools_or_skip

deb="$1"
version="$2"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[ -f "$deb" ] || { echo "FAIL: no package $deb (package_build failed?)"; exit 1; }
[ "$(basename "$deb")" = "tessar_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# --- The file list: every file with its mode, owned by root. ---
expected="$scratch/expected"
LC_ALL=C sort -k2,2 >"$expected" <<'LIST'
-rw-r--r-- /lib/systemd/system/tessard.service
-rw-r--r-- /lib/systemd/system/tessard@.service
-rwxr-xr-x /usr/bin/tessar_server_sim
-rwxr-xr-x /usr/bin/znt_receiver_sim
-rw-r--r-- /usr/lib/tessar/libzntlink.so
-rwxr-xr-x /usr/lib/tessar/tessard-prepare-home
-rwxr-xr-x /usr/sbin/tessard
-rw-r--r-- /usr/share/doc/tessar/changelog.gz
-rw-r--r-- /usr/share/doc/tessar/copyright
-rw-r--r-- /usr/share/doc/tessar/examples/tessard.desktop
-rw-r--r-- /usr/share/doc/tessar/examples/tessard-alerts.yml
-rw-r--r-- /usr/share/icons/hicolor/scalable/apps/tessard.svg
-rw-r--r-- /usr/share/man/man1/tessar_server_sim.1.gz
-rw-r--r-- /usr/share/man/man1/znt_receiver_sim.1.gz
-rw-r--r-- /usr/share/man/man8/tessard.8.gz
-rw-r--r-- /usr/share/tessar/tessard.ini.example
LIST
dpkg-deb -c "$deb" >"$scratch/listing"
awk '$1 !~ /^d/ { path = $6; sub(/^\./, "", path); print $1, path }' "$scratch/listing" |
  LC_ALL=C sort -k2,2 >"$scratch/actual"
if ! diff -u "$expected" "$scratch/actual"; then
  fail "file list differs (- expected, + packaged)"
fi
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print "directory mode", $1, $6 }
     $2 != "root/root" { print "owner", $2, $6 }' "$scratch/listing" >"$scratch/odd"
[ -s "$scratch/odd" ] && fail "entries not root-owned or directories not 0755: $(cat "$scratch/odd")"
grep -q '\./var/\|\./etc/' "$scratch/listing" && fail "the package ships files under /var or /etc"

# --- Control fields. ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tessar ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
depends="$(field Depends)"
echo "Depends: $depends"
for needed in 'libc6 (>=' 'libqt6widgets6' 'libqt6core6' 'libstdc++6' 'adduser' 'qt6-qpa-plugins'; do
  case "$depends" in *"$needed"*) ;; *) fail "Depends lacks $needed" ;; esac
done

# --- lintian: no errors; warnings and information are printed. ---
if ! lintian --fail-on error --display-info "$deb" >"$scratch/lintian" 2>&1; then
  fail "lintian reports errors"
fi
echo "lintian says:"
sed 's/^/  /' "$scratch/lintian"

# --- Unpacked: the two units. ---
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
changes="$(zcat "$root/usr/share/doc/tessar/changelog.gz" | head -1)"
case "$changes" in
  "tessar ($version) "*) ;;
  *) fail "the changelog's last entry is not version $version: $changes" ;;
esac

# The checks both units must pass; $2 is the unit's own home.
check_unit() {
  local unit="$1" state="$2" name
  name="$(basename "$unit")"
  value() { sed -n "s/^$1=//p" "$unit"; }
  local exec_start
  exec_start="$(value ExecStart | cut -d' ' -f1)"
  [ -x "$root$exec_start" ] || fail "$name: ExecStart $exec_start is not in the package"
  [ "/var/lib/$(value StateDirectory)" = "$state" ] || fail "$name: StateDirectory makes $(value StateDirectory)"
  [ "$(value WorkingDirectory)" = "$state" ] || fail "$name: WorkingDirectory is not the state directory"
  # The only place it may write: its own home, nothing above or beside it.
  [ "$(value ReadWritePaths)" = "$state" ] || fail "$name: ReadWritePaths is not the state directory alone"
  [ "$(value ProtectSystem)" = strict ] || fail "$name: ProtectSystem is not strict"
  [ "$(value Type)" = notify ] || fail "$name: Type is not notify"
  [ -n "$(value WatchdogSec)" ] || fail "$name: no WatchdogSec"
  [ "$(value Environment | grep -c '^QT_QPA_PLATFORM=offscreen$')" = 1 ] || fail "$name: QT_QPA_PLATFORM"
  grep -qw 78 <<<"$(value RestartPreventExitStatus)" ||
    fail "$name: a refused start (exit status 78) is restarted"
  grep -q '^PrivateDevices=' "$unit" && fail "$name: PrivateDevices hides the serial ports"
  for device in ttyS ttyUSB ttyACM; do
    grep -q "^DeviceAllow=char-$device rw$" "$unit" || fail "$name: no DeviceAllow for char-$device"
  done
  for page in $(value Documentation); do
    case "$page" in
      man:*) file="${page#man:}"; section="${file#*(}"; section="${section%)}"; file="${file%(*}"
        [ -f "$root/usr/share/man/man$section/$file.$section.gz" ] || fail "$name: no manual page $page" ;;
    esac
  done
  for program in $(value ExecStartPre | cut -d' ' -f1); do
    [ -x "$root$program" ] || fail "$name: ExecStartPre $program is not in the package"
  done
}
units="$root/lib/systemd/system"
unit="$units/tessard.service"
template="$units/tessard@.service"
check_unit "$unit" /var/lib/tessar
check_unit "$template" '/var/lib/tessar-%i'
state=/var/lib/tessar
# The same service settings, hardening included, but for the instance's own
# names and the step that prepares its home.
settings() { sed -n '/^\[Service\]/,/^\[Install\]/p' "$1" | grep -v '^#' | grep -v '^$' |
  sed 's/tessar-%i/tessar/g' | grep -v '^ExecStartPre='; }
if ! diff -u <(settings "$unit") <(settings "$template") >"$scratch/hardening"; then
  fail "the template's settings differ from tessard.service's: $(cat "$scratch/hardening")"
fi
grep -q '^ExecStartPre=/usr/lib/tessar/tessard-prepare-home' "$template" ||
  fail "the template does not prepare its home"
helper="$root/usr/lib/tessar/tessard-prepare-home"
sh -n "$helper" || fail "tessard-prepare-home does not parse"
for path in $(grep -v '^[[:space:]]*#' "$helper" | grep -oE "=/[A-Za-z0-9_./-]+" | cut -c2-); do
  [ -e "$root$path" ] || fail "tessard-prepare-home names $path, which is not in the package"
done

# Every absolute path in the maintainer scripts: the package's own files must
# be in it, the home must be the unit's, anything else must be a system path
# known here (so a mistyped path fails).
for script in postinst prerm postrm; do
  [ -x "$root/DEBIAN/$script" ] || fail "no executable $script"
  sh -n "$root/DEBIAN/$script" || fail "$script does not parse"
  grep -q '@[A-Z_]*@' "$root/DEBIAN/$script" && fail "$script has an unfilled @...@"
  # Paths that start a word, a value or a quoted text; not redirections.
  for path in $(grep -v '^[[:space:]]*#' "$root/DEBIAN/$script" |
    grep -oE "(^|[[:space:]=\"'])/[A-Za-z0-9_./@-]+" | sed -E "s/^[[:space:]=\"']//" | sort -u); do
    case "$path" in
      /bin/sh) ;;
      /run/systemd/system) ;;
      # Where systemctl enable puts the links of tessard@NAME.
      /etc/systemd/system/) ;;
      /var/lib/tessar) [ "$path" = "$state" ] || fail "$script: home $path is not the unit's" ;;
      /var/lib/tessar/*) ;;
      # The same unit by its merged-/usr name.
      /usr/lib/systemd/system/*) [ -e "$units/${path##*/}" ] || fail "$script names $path, which is not in the package" ;;
      /usr/* | /lib/*) [ -e "$root$path" ] || fail "$script names $path, which is not in the package" ;;
      *) fail "$script names $path, a path this test does not know" ;;
    esac
  done
done
example_sha256="$(sha256sum <"$root/usr/share/tessar/tessard.ini.example" | cut -d' ' -f1)"
grep -q "^example_sha256=$example_sha256\$" "$root/DEBIAN/postrm" ||
  fail "postrm's checksum is not the packaged example's"

# --- systemd-analyze verify, against the unpacked programs and manual pages;
# the template is verified as an instance of itself. ---
for file in "$unit" "$template"; do
  name="$(basename "$file")"
  sed -e "s#^ExecStart=/#ExecStart=$root/#" -e "s#^ExecStartPre=/#ExecStartPre=$root/#" \
    "$file" >"$scratch/$name"
  if ! MANPATH="$root/usr/share/man" systemd-analyze verify "$scratch/$name" \
    >"$scratch/verify" 2>&1; then
    fail "systemd-analyze verify $name: $(cat "$scratch/verify")"
  elif [ -s "$scratch/verify" ]; then
    # It warns of a value it cannot parse, and goes on without it.
    fail "systemd-analyze verify $name says: $(cat "$scratch/verify")"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "package $(basename "$deb"): file list, control fields, lintian, paths and units verified"
