#!/usr/bin/env bash
# The Debian package as built from this build folder: lintian finds no error and no warning that the
# package does not override with its reason; the archive holds the conffile with mode 0640 and the
# maintainer of the setting; unpacked into a scratch root, its maintainer scripts do what they say
# (user, folders, modes; a restart after an upgrade, none after a fresh install; a stop on removal);
# and the installed binary finds the installed configuration sound (-check).
#
#   package_test.sh <build folder> <source folder>
#
# The maintainer scripts run against the scratch root ($DPKG_ROOT) with the commands that would touch
# the machine itself (adduser, chown to the service's user, systemctl, deb-systemd-invoke) replaced by
# stand-ins that write down their arguments.
set -euo pipefail
BUILD=$1
SOURCE=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "package_test: FAILED: $*" >&2; exit 1; }

# The package, packed apart from the build folder's own (scripts/package), so that runs do not meet.
(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail cpack; }
DEB=$(ls "$WORK"/out/tavservice_*.deb)
echo "package_test: $DEB"

# lintian: no error, no warning; what the package overrides carries its reason in the overrides file.
lintian --fail-on error,warning --tag-display-limit 0 --display-level '>=warning' "$DEB" >"$WORK/lintian.log" 2>&1 ||
  { cat "$WORK/lintian.log" >&2; fail "lintian"; }
cat "$WORK/lintian.log"
while read -r line; do
  case "$line" in '#'* | '') continue ;; esac
  grep -q "^# " <<<"$(grep -B1 -F -- "$line" "$SOURCE/packaging/deb/lintian-overrides" | head -1)" ||
    fail "lintian override without a reason above it: $line"
done <"$SOURCE/packaging/deb/lintian-overrides"
echo "package_test: lintian accepted the package"

# The archive: the conffile readable by its group only, the maintainer of the setting.
dpkg-deb -c "$DEB" | grep -E '^-rw-r----- root/root .* \./etc/tavservice/tavservice\.yaml$' >/dev/null ||
  fail "conffile mode in the archive: $(dpkg-deb -c "$DEB" | grep tavservice.yaml)"
want_maintainer=$(sed -n 's/^TAV_PACKAGE_MAINTAINER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[ "$(dpkg-deb -f "$DEB" Maintainer)" = "$want_maintainer" ] || fail "Maintainer $(dpkg-deb -f "$DEB" Maintainer)"
dpkg-deb -e "$DEB" "$WORK/control"
grep -qx /etc/tavservice/tavservice.yaml "$WORK/control/conffiles" || fail "no conffile"

# The scratch root and the stand-ins.
ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
mkdir -p "$WORK/bin"
for cmd in adduser chown systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$WORK" >"$WORK/bin/$cmd"
  chmod +x "$WORK/bin/$cmd"
done
printf '#!/bin/sh\n[ -f "%s/user" ] && [ "$1 $2" = "passwd tavservice" ]\n' "$WORK" >"$WORK/bin/getent"
chmod +x "$WORK/bin/getent"
run() {  # run <script> <args...>: the maintainer script against the scratch root
  : >"$WORK/calls"
  DPKG_ROOT="$ROOT" PATH="$WORK/bin:$PATH" sh "$WORK/control/$1" "${@:2}" || fail "$1 $*: status $?"
}
calls() { cat "$WORK/calls"; }

# A fresh install on a machine without systemd running: the user, the folders and modes; nothing
# started.
run postinst configure
calls | grep -q '^adduser --system --group --home /var/lib/tavservice' || fail "no user made: $(calls)"
calls | grep -qx "chown root:tavservice $ROOT/etc/tavservice/tavservice.yaml" || fail "conffile group: $(calls)"
calls | grep -qx "chown tavservice:adm $ROOT/var/log/tavservice" || fail "log folder owner: $(calls)"
[ "$(stat -c %a "$ROOT/etc/tavservice/tavservice.yaml")" = 640 ] || fail "conffile mode"
[ "$(stat -c %a "$ROOT/var/log/tavservice")" = 750 ] || fail "log folder mode"
[ "$(stat -c %a "$ROOT/var/lib/tavservice")" = 750 ] || fail "state folder mode"
calls | grep -q deb-systemd-invoke && fail "a fresh install started something: $(calls)"

# With systemd running: a fresh install only reloads systemd; an upgrade restarts a running gateway;
# removal stops it, an upgrade's prerm does not; purge removes the logs, not the state.
mkdir -p "$ROOT/run/systemd/system"
touch "$WORK/user"
run postinst configure
calls | grep -q adduser && fail "the user made again: $(calls)"
calls | grep -qx 'systemctl --system daemon-reload' || fail "no daemon-reload: $(calls)"
calls | grep -q deb-systemd-invoke && fail "a fresh install started something: $(calls)"
run postinst configure 0.9.0
calls | grep -qx 'deb-systemd-invoke try-restart tavservice.service' || fail "no restart after upgrade: $(calls)"
run prerm upgrade 1.0.1
calls | grep -q deb-systemd-invoke && fail "stopped for an upgrade: $(calls)"
run prerm remove
calls | grep -qx 'deb-systemd-invoke stop tavservice.service' || fail "not stopped on removal: $(calls)"
touch "$ROOT/var/log/tavservice/error_2026-01-01.log"
run postrm purge
[ -e "$ROOT/var/log/tavservice" ] && fail "logs kept on purge"
[ -d "$ROOT/var/lib/tavservice" ] || fail "state removed on purge"
echo "package_test: the maintainer scripts did what they say"

# The installed binary on the installed configuration: its log folder (/var/log/tavservice) must be
# one this process could make, which takes root on a machine where the package is not installed.
if [ "$(id -u)" != 0 ]; then
  echo "package_test: -check of the installed configuration needs root (its log folder is /var/log/tavservice)"
  exit 77
fi
out=$("$ROOT/usr/bin/tavservice" -check -f "$ROOT/etc/tavservice/tavservice.yaml" 2>&1) || fail "-check: $out"
[ "$out" = ok ] || fail "-check said: $out"
"$ROOT/usr/bin/tavservice" -version | grep -Eq '^tavservice [0-9.]+ \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)$' ||
  fail "-version: $("$ROOT/usr/bin/tavservice" -version)"
echo "package_test: the installed binary checks the installed configuration ok"
