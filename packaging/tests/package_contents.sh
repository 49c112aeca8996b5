#!/usr/bin/env bash
# Examines the two built packages, tessar and tessar-tools: their file lists
# with modes and owners, control fields and changelogs, lintian (no error,
# warning or pedantic tag), the project's version in every changelog and
# manual page, the pages rendered without a warning, the hardening of every
# ELF file and no build or source path in any shipped file; then tessar's
# units (each driver writes only to its own home, the same hardening, the
# refused start not restarted), every path that the units, the maintainer
# scripts and the helpers name, and systemd-analyze verify on the unpacked
# units.
#   package_contents.sh TESSAR.deb TESSAR-TOOLS.deb VERSION SOURCE_DIR BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/package_tools.sh"
package_tools_or_skip readelf man

deb="$1"
tools_deb="$2"
version="$3"
source_dir="$4"
build_dir="$5"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for file in "$deb" "$tools_deb"; do
  [ -f "$file" ] || { echo "FAIL: no package $file (package_build failed?)"; exit 1; }
done
[ "$(basename "$deb")" = "tessar_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"
[ "$(basename "$tools_deb")" = "tessar-tools_${version}_amd64.deb" ] ||
  fail "file name $(basename "$tools_deb")"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# --- The file lists: every file with its mode, owned by root. ---
LC_ALL=C sort -k2,2 >"$scratch/expected-tessar" <<'LIST'
-rw-r--r-- /lib/systemd/system/tessar-log-retention.service
-rw-r--r-- /lib/systemd/system/tessar-log-retention.timer
-rw-r--r-- /lib/systemd/system/tessard.service
-rw-r--r-- /lib/systemd/system/tessard@.service
-rw-r--r-- /usr/lib/tessar/libzntlink.so
-rwxr-xr-x /usr/lib/tessar/tessar-log-retention
-rwxr-xr-x /usr/lib/tessar/tessard-prepare-home
-rwxr-xr-x /usr/sbin/tessard
-rw-r--r-- /usr/share/doc/tessar/changelog.gz
-rw-r--r-- /usr/share/doc/tessar/copyright
-rw-r--r-- /usr/share/doc/tessar/examples/tessard.desktop
-rw-r--r-- /usr/share/doc/tessar/examples/tessard-alerts.yml
-rw-r--r-- /usr/share/doc/tessar/operations.md.gz
-rw-r--r-- /usr/share/icons/hicolor/scalable/apps/tessard.svg
-rw-r--r-- /usr/share/man/man5/tessard.ini.5.gz
-rw-r--r-- /usr/share/man/man8/tessard.8.gz
-rw-r--r-- /usr/share/tessar/tessard.ini.example
LIST
LC_ALL=C sort -k2,2 >"$scratch/expected-tools" <<'LIST'
-rwxr-xr-x /usr/bin/tessar_server_sim
-rwxr-xr-x /usr/bin/znt_receiver_sim
-rwxr-xr-x /usr/lib/tessar-tools/backlog_bench
-rwxr-xr-x /usr/lib/tessar-tools/event_latency_bench
-rwxr-xr-x /usr/lib/tessar-tools/link_bench
-rwxr-xr-x /usr/lib/tessar-tools/local_service_bench
-rwxr-xr-x /usr/lib/tessar-tools/server_link_bench
-rwxr-xr-x /usr/lib/tessar-tools/zone_bench
-rw-r--r-- /usr/share/doc/tessar-tools/changelog.gz
-rw-r--r-- /usr/share/doc/tessar-tools/copyright
-rw-r--r-- /usr/share/man/man1/tessar_server_sim.1.gz
-rw-r--r-- /usr/share/man/man1/znt_receiver_sim.1.gz
LIST
root="$scratch/root"
tools_root="$scratch/tools-root"
for package in tessar tools; do
  if [ $package = tessar ]; then file="$deb" unpacked="$root"; else file="$tools_deb" unpacked="$tools_root"; fi
  dpkg-deb -c "$file" >"$scratch/listing-$package"
  awk '$1 !~ /^d/ { path = $6; sub(/^\./, "", path); print $1, path }' "$scratch/listing-$package" |
    LC_ALL=C sort -k2,2 >"$scratch/actual-$package"
  if ! diff -u "$scratch/expected-$package" "$scratch/actual-$package"; then
    fail "$package: file list differs (- expected, + packaged)"
  fi
  awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print "directory mode", $1, $6 }
       $2 != "root/root" { print "owner", $2, $6 }' "$scratch/listing-$package" >"$scratch/odd"
  [ -s "$scratch/odd" ] && fail "$package: entries not root-owned or directories not 0755: $(cat "$scratch/odd")"
  grep -q '\./var/\|\./etc/' "$scratch/listing-$package" && fail "$package ships files under /var or /etc"
  dpkg-deb -x "$file" "$unpacked"
  # lintian: no errors, warnings or pedantic tags; information is printed.
  if ! lintian --fail-on error,warning,pedantic --pedantic --display-info "$file" \
    >"$scratch/lintian" 2>&1; then
    fail "lintian reports errors, warnings or pedantic tags on $(basename "$file")"
  fi
  # Nor any hardening tag, informational ones included.
  grep -q ' hardening-' "$scratch/lintian" && fail "lintian finds $(basename "$file") not hardened"
  echo "lintian says of $(basename "$file"):"
  sed 's/^/  /' "$scratch/lintian"
done
dpkg-deb -e "$deb" "$root/DEBIAN"

# --- Control fields. ---
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Package)" = tessar ] || fail "Package: $(field "$deb" Package)"
[ "$(field "$tools_deb" Package)" = tessar-tools ] || fail "Package: $(field "$tools_deb" Package)"
for file in "$deb" "$tools_deb"; do
  [ "$(field "$file" Version)" = "$version" ] || fail "Version: $(field "$file" Version)"
  [ "$(field "$file" Architecture)" = amd64 ] || fail "Architecture: $(field "$file" Architecture)"
done
depends="$(field "$deb" Depends)"
echo "Depends of tessar: $depends"
for needed in 'libc6 (>=' 'libqt6widgets6' 'libqt6core6' 'libstdc++6' 'adduser' 'qt6-qpa-plugins'; do
  case "$depends" in *"$needed"*) ;; *) fail "tessar: Depends lacks $needed" ;; esac
done
for relation in Pre-Depends Depends Recommends; do
  case "$(field "$deb" "$relation")" in *tessar-tools*) fail "tessar: $relation names tessar-tools" ;; esac
done
tools_depends="$(field "$tools_deb" Depends)"
echo "Depends of tessar-tools: $tools_depends"
case "$tools_depends" in *'libc6 (>='*) ;; *) fail "tessar-tools: Depends lacks libc6" ;; esac
case "$tools_depends" in *tessar,* | *tessar) fail "tessar-tools depends on tessar" ;; esac
[ "$(field "$tools_deb" Suggests)" = tessar ] || fail "tessar-tools: Suggests: $(field "$tools_deb" Suggests)"

# --- The version: the changelogs' last entries and the manual pages' title
# lines carry it, the pages with the changelog's date. ---
for changelog in "$root/usr/share/doc/tessar/changelog.gz" "$tools_root/usr/share/doc/tessar-tools/changelog.gz"; do
  changes="$(zcat "$changelog" | head -1)"
  case "$changes" in
    "tessar ($version) "*) ;;
    *) fail "the changelog's last entry is not version $version: $changes" ;;
  esac
done
release="$(zcat "$root/usr/share/doc/tessar/changelog.gz" | sed -n 's/^ -- .*  //p' | head -1)"
release_date="$(date -u -d "$release" +%F)"
pages=("$root"/usr/share/man/man*/*.gz "$tools_root"/usr/share/man/man*/*.gz)
for page in "${pages[@]}"; do
  name="$(basename "$page" .gz)"
  title="$(zcat "$page" | grep -m1 '^\.TH')"
  # .TH NAME SECTION "DATE" "SOURCE" "MANUAL"
  read -r -a words <<<"$title"
  [ "${words[2]:-}" = "${name##*.}" ] || fail "$name: section in $title"
  [ "${words[3]:-}" = "\"$release_date\"" ] || fail "$name: date is not the changelog's $release_date: $title"
  case "$title" in
    *"\"tessar $version\""*) ;;
    *) fail "$name: title line does not name tessar $version: $title" ;;
  esac
  # Rendered as man shows it, with every groff warning.
  if ! MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -E UTF-8 -l "$page" >/dev/null 2>"$scratch/man"; then
    fail "$name does not render: $(cat "$scratch/man")"
  elif [ -s "$scratch/man" ]; then
    fail "$name renders with warnings: $(cat "$scratch/man")"
  fi
done
[ "${#pages[@]}" = 4 ] || fail "${#pages[@]} manual pages: ${pages[*]}"

# --- Hardening of every ELF file: BIND_NOW, RELRO, PIE executables, the
# stack protector, fortified libc calls. ---
elves=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  elves=$((elves + 1))
  name="${file#"$scratch"/}"
  readelf -d "$file" >"$scratch/dynamic"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' "$scratch/dynamic" || fail "$name: no BIND_NOW"
  readelf -lW "$file" | grep -q GNU_RELRO || fail "$name: no RELRO"
  if [ -x "$file" ]; then
    readelf -h "$file" | grep -q 'Type:.*DYN' || fail "$name: not position-independent"
  fi
  readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' >"$scratch/imports"
  grep -qx __stack_chk_fail "$scratch/imports" || fail "$name: no stack protector"
  # As lintian judges it: a file that calls fortifiable functions calls the
  # fortified form of some.
  if grep -Eqx '(mem(cpy|move|set)|str(n?cpy|n?cat)|v?s?n?printf|v?fprintf|read|pread|fgets|fread|realpath|getcwd|recv|recvfrom|poll|ppoll)' "$scratch/imports" &&
    ! grep -Eqx '__[a-z_]+_chk' "$scratch/imports"; then
    fail "$name: no fortified calls"
  fi
done < <(find "$root" "$tools_root" -type f -print0)
[ "$elves" = 10 ] || fail "$elves ELF files (expected 10)"

# --- No path of the source or build tree in any shipped file. ---
for tree in "$source_dir" "$build_dir"; do
  if grep -rlF "$tree" "$root" "$tools_root" >"$scratch/paths"; then
    fail "files holding $tree: $(cat "$scratch/paths")"
  fi
done

# --- Unpacked: the two units of the driver. ---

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
for helper in tessard-prepare-home tessar-log-retention; do
  sh -n "$root/usr/lib/tessar/$helper" || fail "$helper does not parse"
  for path in $(grep -v '^[[:space:]]*#' "$root/usr/lib/tessar/$helper" |
    grep -oE "=/[A-Za-z0-9_./-]+" | cut -c2-); do
    [ -e "$root$path" ] || fail "$helper names $path, which is not in the package"
  done
done

# The log retention: a daily timer starting a service that runs the packaged
# script as the service's user, 12 months unless a drop-in says otherwise.
retention="$units/tessar-log-retention.service"
retention_timer="$units/tessar-log-retention.timer"
[ "$(sed -n 's/^ExecStart=//p' "$retention")" = /usr/lib/tessar/tessar-log-retention ] ||
  fail "tessar-log-retention.service does not run the packaged script"
[ "$(sed -n 's/^User=//p' "$retention")" = tessar ] || fail "tessar-log-retention.service: not User=tessar"
[ "$(sed -n 's/^Environment=//p' "$retention")" = TESSAR_LOG_MONTHS=12 ] ||
  fail "tessar-log-retention.service: the default is not 12 months"
[ "$(sed -n 's/^OnCalendar=//p' "$retention_timer")" = daily ] || fail "tessar-log-retention.timer: not daily"
[ "$(sed -n 's/^WantedBy=//p' "$retention_timer")" = timers.target ] ||
  fail "tessar-log-retention.timer: not wanted by timers.target"

# Every absolute path in the maintainer scripts: the package's own files must
# be in it, the home must be the unit's, anything else must be a system path
# known here (so a mistyped path fails).
for script in preinst postinst prerm postrm; do
  [ -x "$root/DEBIAN/$script" ] || fail "no executable $script"
  sh -n "$root/DEBIAN/$script" || fail "$script does not parse"
  grep -q '@[A-Z_]*@' "$root/DEBIAN/$script" && fail "$script has an unfilled @...@"
  # Paths that start a word, a value or a quoted text; not redirections.
  for path in $(grep -v '^[[:space:]]*#' "$root/DEBIAN/$script" |
    grep -oE "(^|[[:space:]=\"'])/[A-Za-z0-9_./@-]+" | sed -E "s/^[[:space:]=\"']//" | sort -u); do
    case "$path" in
      /bin/sh) ;;
      /run/systemd/system) ;;
      /etc/adduser.conf) ;;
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
# the template is verified as an instance of itself, the timer with its
# service beside it. ---
for file in "$unit" "$template" "$retention" "$retention_timer"; do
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
echo "packages $(basename "$deb") and $(basename "$tools_deb"): file lists, control fields, lintian, versions, manual pages, hardening, paths and units verified"
