#!/usr/bin/env bash
# Installs the package for real in a throw-away root: an overlay over / in a
# private mount and network namespace, so every change lands in a scratch
# directory and the host is left as it was. First the user tessar as an
# administrator may have left it: an ordinary login account (refused, before
# unpacking and again at configuring, and dpkg goes on once it is gone), a
# system user without its group. Then it installs, prepares the home of a
# further driver tessard@b as its unit does, runs the installed driver as the
# user tessar in its home and checks it as a monitoring agent's user would
# (tessard --status), runs the log retention as its service does, installs
# again (an upgrade, over changed modes and a user turned login account),
# removes and purges (counting the waiting files it keeps), and checks what
# the maintainer scripts did at each step. No systemd runs in that root, so
# the scripts must enable the units without starting anything.
#   package_install.sh PACKAGE.deb
set -euo pipefail
source "$(dirname "$0")/package_tools.sh"
package_tools_or_skip unshare chroot dpkg setpriv runuser ip

deb="$1"
[ -f "$deb" ] || { echo "FAIL: no package $deb (package_build failed?)"; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: installing into a throw-away root needs root"
  exit 77
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
if ! unshare --mount --net --propagation private mount -t overlay overlay \
  -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root" 2>"$scratch/why"; then
  echo "SKIPPED: no overlay mount in a private namespace here: $(cat "$scratch/why")"
  exit 77
fi
cp "$deb" "$scratch/upper/tessar.deb"

# The steps, run as root inside the throw-away root.
cat >"$scratch/upper/steps.sh" <<'STEPS'
set -u
home=/var/lib/tessar
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what="$1"; shift; "$@" || fail "$what"; }
mode_owner() { stat -c '%a %U:%G' "$1"; }

# The manual-page index is not what this test is about, and rebuilding it
# would take most of its time.
rm -f /var/lib/man-db/auto-update
no_user() {
  deluser --quiet tessar >/dev/null 2>&1 || true
  delgroup --quiet tessar >/dev/null 2>&1 || true
  rm -rf /home/tessar $home
}
audit() { check "dpkg --audit: $(dpkg --audit)" [ -z "$(dpkg --audit)" ]; }

echo "--- a login user tessar: the install is refused before anything is unpacked"
adduser --disabled-password --comment "" --quiet tessar
if dpkg -i /tessar.deb >/refused.log 2>&1; then fail "dpkg -i over a login user succeeded"; fi
check "the refusal: $(cat /refused.log)" grep -q "tessar already exists and is an ordinary login account" /refused.log
check "the refusal does not say what to do: $(cat /refused.log)" grep -q "deluser tessar" /refused.log
check "tessard unpacked" [ ! -e /usr/sbin/tessard ]
# Not installed, nor half of it: dpkg has nothing to finish.
status="$(dpkg-query -W -f='${db:Status-Abbrev}' tessar 2>/dev/null || true)"
case "$status" in
  "" | ?n*) ;;
  *) fail "dpkg status $status" ;;
esac
audit

echo "--- a login user made between unpacking and configuring: refused, then configured once it is gone"
no_user
dpkg --unpack /tessar.deb >/dev/null || fail "dpkg --unpack"
adduser --disabled-password --comment "" --quiet tessar
if dpkg --configure tessar >/refused.log 2>&1; then fail "dpkg --configure over a login user succeeded"; fi
check "the refusal: $(cat /refused.log)" grep -q "then run: dpkg --configure tessar" /refused.log
check "the login user was changed: $(getent passwd tessar)" [ "$(getent passwd tessar | cut -d: -f7)" = /bin/bash ]
check "a home was made for the refused user" [ ! -e $home ]

echo "--- a system user tessar without a group tessar"
no_user
adduser --system --no-create-home --quiet tessar
dpkg --configure tessar >/configure.log 2>&1 || fail "dpkg --configure: $(cat /configure.log)"
check "no group tessar" getent group tessar >/dev/null
check "the user's group is $(id -gn tessar)" [ "$(id -gn tessar)" = tessar ]
check "home $(mode_owner $home)" [ "$(mode_owner $home)" = "750 tessar:tessar" ]
audit
dpkg -P tessar >/dev/null 2>&1 || fail "dpkg -P"
no_user

echo "--- install"
dpkg -i /tessar.deb >/install.log 2>&1 || fail "dpkg -i: $(cat /install.log)"
check "the agent's group is not named: $(cat /install.log)" \
  grep -q "runs 'tessard --status' as a member of group tessar" /install.log
entry="$(getent passwd tessar)" || fail "no user tessar"
uid="$(echo "$entry" | cut -d: -f3)"
check "tessar is no system user (uid $uid)" [ "$uid" -lt 1000 ]
check "home of tessar: $entry" [ "$(echo "$entry" | cut -d: -f6)" = "$home" ]
check "tessar not in group dialout: $(id -nG tessar)" sh -c 'id -nG tessar | grep -qw dialout'
check "home $(mode_owner $home)" [ "$(mode_owner $home)" = "750 tessar:tessar" ]
check "zntlog $(mode_owner $home/zntlog)" [ "$(mode_owner $home/zntlog)" = "750 tessar:tessar" ]
check "library link" [ "$(readlink $home/zntlog/libzntlink.so)" = /usr/lib/tessar/libzntlink.so ]
check "library link does not resolve" [ -f $home/zntlog/libzntlink.so ]
check "tessard.ini is not the example" cmp -s $home/tessard.ini /usr/share/tessar/tessard.ini.example
check "tessard.ini $(mode_owner $home/tessard.ini)" [ "$(mode_owner $home/tessard.ini)" = "640 tessar:tessar" ]
check "unit not enabled" [ -L /etc/systemd/system/multi-user.target.wants/tessard.service ]
check "log retention timer not enabled" [ -L /etc/systemd/system/timers.target.wants/tessar-log-retention.timer ]

echo "--- the home of tessard@b, as systemd and the unit's ExecStartPre make it"
instance=/var/lib/tessar-b
template=/lib/systemd/system/tessard@.service
install -d -o tessar -g tessar -m "$(sed -n 's/^StateDirectoryMode=//p' $template)" $instance
prepare() {
  (
    cd $instance
    umask "$(sed -n 's/^UMask=//p' $template)"
    exec setpriv --reuid=tessar --regid=tessar --init-groups \
      "$(sed -n 's/^ExecStartPre=//p' $template)"
  )
}
prepare 2>/prepare.log || fail "tessard-prepare-home: $(cat /prepare.log)"
check "no word of the new tessard.ini: $(cat /prepare.log)" grep -q "$instance/tessard.ini written" /prepare.log
check "instance zntlog $(mode_owner $instance/zntlog)" [ "$(mode_owner $instance/zntlog)" = "750 tessar:tessar" ]
check "instance library link" [ "$(readlink $instance/zntlog/libzntlink.so)" = /usr/lib/tessar/libzntlink.so ]
check "instance tessard.ini is not the example" cmp -s $instance/tessard.ini /usr/share/tessar/tessard.ini.example
check "instance tessard.ini $(mode_owner $instance/tessard.ini)" [ "$(mode_owner $instance/tessard.ini)" = "640 tessar:tessar" ]
echo "ComPort=COM4" >>$instance/tessard.ini
cp $instance/tessard.ini /instance.ini
prepare 2>/prepare.log || fail "tessard-prepare-home again: $(cat /prepare.log)"
check "a second start changed tessard.ini" cmp -s $instance/tessard.ini /instance.ini
check "a second start spoke: $(cat /prepare.log)" [ ! -s /prepare.log ]
cp /usr/share/tessar/tessard.ini.example $instance/tessard.ini
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s $template /etc/systemd/system/multi-user.target.wants/tessard@b.service

echo "--- the installed driver, as tessar in its home"
cp $home/tessard.ini /saved.ini
# No receiver port and no server in here; the local service's port is free
# in this network namespace.
printf '[main]\nComPort=COM255\nMetricsPort=9109\n[ServerHost]\nAddress=127.0.0.1\nPort=1\n' >$home/tessard.ini
# The unit's user, groups, home and file mode mask; setpriv execs the driver
# itself, so the signal below reaches it.
(
  cd $home
  umask "$(sed -n 's/^UMask=//p' /lib/systemd/system/tessard.service)"
  exec setpriv --reuid=tessar --regid=tessar --init-groups \
    env HOME=$home QT_QPA_PLATFORM=offscreen /usr/sbin/tessard --headless
) >/driver.log 2>&1 &
driver=$!
# The local TCP service listening on 8901 (0x22C5) is the last start-up step.
listening=no
for _ in $(seq 200); do
  if grep -q ':22C5 00000000:0000 0A' /proc/net/tcp; then listening=yes; break; fi
  kill -0 $driver 2>/dev/null || break
  sleep 0.05
done
check "the driver did not finish its start-up: $(cat /driver.log)" [ $listening = yes ]
check "sost.mem $(mode_owner $home/sost.mem 2>&1)" [ "$(mode_owner $home/sost.mem)" = "640 tessar:tessar" ]
# A monitoring agent's user checks the driver: the group of the home is all it needs.
adduser --system --group --no-create-home --quiet monitor
adduser --quiet monitor tessar
agent_status() { runuser -u monitor -- sh -c "cd $home && tessard --status" >/status.out 2>&1; }
for _ in $(seq 100); do
  agent_status && break
  [ $? = 3 ] || break  # UNKNOWN while the metrics endpoint is not up yet
  sleep 0.05
done
agent_status
status=$?
check "the agent's check: status $status: $(cat /status.out)" [ $status = 2 ]
check "the agent's check: $(head -1 /status.out)" \
  grep -q "^TESSARD CRITICAL - $home: receiver link down; server session offline | " /status.out
kill -TERM $driver 2>/dev/null
status=0
wait $driver || status=$?
check "the driver's exit status after SIGTERM: $status" [ $status = 0 ]
agent_status
status=$?
check "the agent's check of a stopped driver: status $status: $(cat /status.out)" [ $status = 2 ]
check "the agent's check of a stopped driver: $(cat /status.out)" \
  grep -q "^TESSARD CRITICAL - no driver runs in $home (nothing holds the lock" /status.out
echo "the driver said:"
sed 's/^/  /' /driver.log
cp /saved.ini $home/tessard.ini

echo "--- the log retention, as its service runs it"
retention=/lib/systemd/system/tessar-log-retention.service
for log in $home/zntlog/sy202511.log $instance/zntlog/202511_2.log; do
  runuser -u tessar -- touch -d "13 months ago" $log
done
runuser -u tessar -- touch $home/zntlog/sy202612.log
runuser -u tessar -- ln -s /dev/ttyUSB0 $home/zntlog/COM3
runuser -u "$(sed -n 's/^User=//p' $retention)" -- \
  env "$(sed -n 's/^Environment=//p' $retention)" "$(sed -n 's/^ExecStart=//p' $retention)" \
  >/retention.log 2>&1 || fail "the log retention: $(cat /retention.log)"
check "an old log file kept" [ ! -e $home/zntlog/sy202511.log ]
check "an old log file of tessard@b kept" [ ! -e $instance/zntlog/202511_2.log ]
check "a new log file removed" [ -f $home/zntlog/sy202612.log ]
check "links removed" [ -L $home/zntlog/COM3 ] && [ -L $home/zntlog/libzntlink.so ] && [ -L $instance/zntlog/libzntlink.so ]

echo "--- upgrade: the operator's tessard.ini, data, modes and group stay; a login user is warned of"
echo "; changed by the operator" >>$home/tessard.ini
cp $home/tessard.ini /changed.ini
rm $home/zntlog/libzntlink.so
runuser -u tessar -- touch $home/20261210120000.dd8
runuser -u tessar -- mkdir $home/spool
runuser -u tessar -- touch $home/spool/20261210120500.dd8
chmod 0710 $home
chgrp adm $home/zntlog
chmod 2770 $home/zntlog
usermod -s /bin/bash tessar
dpkg -i /tessar.deb >/upgrade.log 2>&1 || fail "dpkg -i again: $(cat /upgrade.log)"
check "no warning of the login user: $(cat /upgrade.log)" \
  grep -q "warning: the user tessar is an ordinary login account (it has the login shell /bin/bash)" /upgrade.log
check "the upgrade changed the user: $(getent passwd tessar)" [ "$(getent passwd tessar | cut -d: -f7)" = /bin/bash ]
usermod -s /usr/sbin/nologin tessar
check "the upgrade changed tessard.ini" cmp -s $home/tessard.ini /changed.ini
check "the upgrade did not make the library link again" [ -L $home/zntlog/libzntlink.so ]
check "unit not enabled after the upgrade" [ -L /etc/systemd/system/multi-user.target.wants/tessard.service ]
check "the upgrade changed the home's mode: $(mode_owner $home)" [ "$(mode_owner $home)" = "710 tessar:tessar" ]
check "the upgrade changed zntlog's: $(mode_owner $home/zntlog)" [ "$(mode_owner $home/zntlog)" = "2770 tessar:adm" ]

echo "--- remove"
dpkg -r tessar || fail "dpkg -r"
check "tessard still installed" [ ! -e /usr/sbin/tessard ]
check "the unit is not masked" [ "$(readlink /etc/systemd/system/tessard.service)" = /dev/null ]
check "the timer is not masked" [ "$(readlink /etc/systemd/system/tessar-log-retention.timer)" = /dev/null ]
check "remove took the home" [ -f $home/tessard.ini ] && [ -f $home/sost.mem ]

echo "--- purge: the operator's data stays"
check "the driver left no journal" [ -f $home/tessard.journal ]
dpkg -P tessar 2>/purge.log || fail "dpkg -P: $(cat /purge.log)"
# The journal and the two spool files wait; sost.mem and the log do not count.
cat /purge.log
check "the purge's count: $(cat /purge.log)" \
  grep -q "^tessar: $home is kept: 3 stored files there may hold events not yet delivered" /purge.log
check "the library link is left" [ ! -L $home/zntlog/libzntlink.so ]
check "the changed tessard.ini is gone" cmp -s $home/tessard.ini /changed.ini
check "sost.mem is gone" [ -f $home/sost.mem ]
check "the spool file is gone" [ -f $home/20261210120000.dd8 ]
check "the mask is left" [ ! -e /etc/systemd/system/tessard.service ]
check "the unit's enablement is left" [ ! -e /etc/systemd/system/multi-user.target.wants/tessard.service ]
check "the timer's mask or enablement is left" [ ! -e /etc/systemd/system/tessar-log-retention.timer ] &&
  [ ! -e /etc/systemd/system/timers.target.wants/tessar-log-retention.timer ]
check "tessard@b's enablement is left" [ ! -L /etc/systemd/system/multi-user.target.wants/tessard@b.service ]
check "purge left the home of tessard@b: $(ls -A $instance 2>&1)" [ ! -e $instance ]

echo "--- install over the system user and group a purge left, and purge with nothing of the operator's: nothing stays"
rm -rf $home
dpkg -i /tessar.deb >/dev/null || fail "dpkg -i after the purge"
check "home $(mode_owner $home)" [ "$(mode_owner $home)" = "750 tessar:tessar" ]
dpkg -P tessar >/dev/null || fail "dpkg -P again"
check "purge left $(ls -A $home 2>&1)" [ ! -e $home ]
check "user tessar removed (it must stay)" getent passwd tessar >/dev/null

echo "$failures failures"
[ $failures = 0 ]
STEPS

unshare --mount --net --propagation private bash -c '
  set -e
  # Loopback, for the metrics endpoint and the check that asks it.
  ip link set lo up
  root="$1"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$2/upper,workdir=$2/work" "$root"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  chroot "$root" bash /steps.sh' inner "$scratch/root" "$scratch"
