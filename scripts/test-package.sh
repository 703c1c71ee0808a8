#!/usr/bin/env bash
# Installs the agent's Debian package into a clean Debian 12 root and checks
# it there:
#   scripts/test-package.sh [PACKAGE.deb]
# Without an argument the package is built first (scripts/package.sh).
#
# The root is a minimal bookworm made by debootstrap from deb.debian.org
# (ZOLVANE_DEBIAN_MIRROR, ending in /debian, overrides the mirror), with
# bookworm's updates and security updates (.../debian-security beside it)
# as a member's system has them. The untouched root is kept as a tarball,
# and the packages apt fetches into it are kept too, in
# ZOLVANE_PACKAGE_CACHE (default build/package-cache), so that later runs
# only unpack and install. apt installs the package with the dependencies it
# declares and nothing recommended; then, as an ordinary user with a fresh
# home, --help, --status and --reset must work, every module must resolve
# its libraries, and remove and purge must leave the right files.
# Needs root (debootstrap, chroot, mount) and debootstrap itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${ZOLVANE_PACKAGE_CACHE:-$root/build/package-cache}"
mirror="${ZOLVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
started=$SECONDS

say() { echo "test-package [$((SECONDS - started)) s]: $*" >&2; }
[[ $(id -u) -eq 0 ]] || { say "needs root (debootstrap, chroot, mount)"; exit 1; }
command -v debootstrap >/dev/null || { say "debootstrap not found (apt-get install debootstrap)"; exit 1; }

deb="${1:-}"
if [[ -z "$deb" ]]; then
  deb=$("$root/scripts/package.sh")
fi
[[ -f "$deb" ]] || { say "no package at $deb"; exit 1; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

# Debian's own checks of the package (the policy's files, the manual page,
# maintainer scripts): any error or warning fails the test.
command -v lintian >/dev/null || { say "lintian not found (apt-get install lintian)"; exit 1; }
say "lintian $deb"
lintian --fail-on error,warning --display-info "$deb" >&2 || { say "lintian reports faults in the package"; exit 1; }

mkdir -p "$cache/archives/partial"
work=$(realpath "$(mktemp -d "${TMPDIR:-/var/tmp}/zolvane-clean-root.XXXXXX")")
sysroot="$work/root"

mounts_under() {  # every mount point at or below $1, deepest first
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
unmount_all() {
  local target
  for target in $(mounts_under "$1"); do
    umount "$target" || umount -l "$target" || true
  done
}
cleanup() {
  unmount_all "$work"
  # A bind mount left inside would have rm delete what it shows.
  if [[ -n "$(mounts_under "$work")" ]]; then
    say "something is still mounted under $work: left in place"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

tarball="$cache/bookworm-minbase.tar.gz"
if [[ ! -f "$tarball" ]]; then
  say "bootstrapping a minimal Debian 12 from $mirror (once; kept in $tarball)"
  debootstrap --variant=minbase bookworm "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
  unmount_all "$work/bootstrap"
  tar --numeric-owner -C "$work/bootstrap" -czf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
  mv "$work/bootstrap" "$sysroot"
  say "clean root made"
else
  mkdir "$sysroot"
  tar --numeric-owner -C "$sysroot" -xzpf "$tarball"
  say "clean root unpacked"
fi

in_root() {
  chroot "$sysroot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
as_member() {
  chroot --userspec=member:member "$sysroot" /usr/bin/env -i \
    PATH=/usr/bin:/bin HOME=/home/member LANG=C.UTF-8 "$@"
}

mount -t proc proc "$sysroot/proc"
mount --bind "$cache/archives" "$sysroot/var/cache/apt/archives"
cp -L /etc/resolv.conf "$sysroot/etc/resolv.conf"
# A throwaway root: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$sysroot/etc/dpkg/dpkg.cfg.d/zolvane-test-unsafe-io"
# Installing must not start services in the root.
printf '#!/bin/sh\nexit 101\n' >"$sysroot/usr/sbin/policy-rc.d"
chmod 755 "$sysroot/usr/sbin/policy-rc.d"
mirror_base=${mirror%/debian}
cat >"$sysroot/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $mirror_base/debian-security bookworm-security main
EOF

say "installing $(basename "$deb") with apt"
cp "$deb" "$sysroot/tmp/"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
say "package lists updated"
if ! in_root apt-get install -y -q --no-install-recommends \
    "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1; then
  tail -n 40 "$work/apt.log" >&2
  exit 1
fi
say "apt installed $(grep -c '^Setting up ' "$work/apt.log") packages"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The package's files: only the agent's, each where the agent looks for it.
dpkg-deb -x "$deb" "$work/unpacked"
# The package is configured with the prefix /usr, whose library directory
# on Debian is the architecture's (GNUInstallDirs).
libdir="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
"$root/tests/packaging/check-installed-tree.sh" --tree "$work/unpacked" --prefix /usr --libdir "$libdir" \
  --autostart-dir /etc/xdg/autostart --no-paths-of "$root" >/dev/null || fail "package contents (above)"

[[ "$(in_root dpkg-query -W -f='${Conffiles}' zolvane-panel)" == *"/etc/xdg/autostart/zolvane-panel.desktop "* ]] ||
  fail "the autostart entry is not a conffile"

# dlopen needs every library of a module and every symbol it uses.
shopt -s nullglob
modules=("$sysroot/usr/$libdir"/zolvane-panel/*.so)
shopt -u nullglob
[[ ${#modules[@]} -gt 0 ]] || fail "no user-interface module installed"
for f in /usr/bin/zolvane_panel "${modules[@]#"$sysroot"}"; do
  if ! out=$(in_root ldd -r "$f" 2>&1) || grep -Eq 'not found|undefined symbol' <<<"$out"; then
    fail "$f does not resolve in the clean root: $(grep -E 'not found|undefined symbol|ldd' <<<"$out" | head -n 5)"
  fi
done

in_root useradd --create-home --shell /bin/sh member

if ! out=$(as_member zolvane_panel --help); then
  fail "zolvane_panel --help failed"
elif [[ "$out" != "usage: zolvane_panel "* || "$out" != *"--status"* ]]; then
  fail "zolvane_panel --help printed: $out"
fi

if ! as_member zolvane_panel --status >"$work/status.json" 2>"$work/status.err"; then
  fail "zolvane_panel --status failed: $(cat "$work/status.err")"
fi
python3 - "$work/status.json" <<'EOF' || fail "status report (above)"
import json, sys
text = open(sys.argv[1]).read()
report = json.loads(text, object_pairs_hook=lambda pairs: pairs)
keys = [k for k, _ in report]
expected_keys = ["app", "registered", "uid", "installed_at", "stats", "browser_watermarks",
                 "browsers_detected", "log_file"]
report = dict(report)
problems = []
if keys != expected_keys:
    problems.append(f"members {keys}")
expected = {
    "app": "Zolvane Panel", "registered": False, "uid": None, "installed_at": None,
    "stats": [("urls_uploaded", 0), ("last_upload_at", None), ("last_error", None)],
    "browser_watermarks": [], "browsers_detected": [],
    "log_file": "/home/member/.local/share/ZolvanePanel/logs/agent.log",
}
for key, want in expected.items():
    if report.get(key) != want:
        problems.append(f"{key} is {report.get(key)!r}, expected {want!r}")
if problems:
    print("status report of a fresh home:\n" + text, file=sys.stderr)
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
EOF
data="$sysroot/home/member/.local/share/ZolvanePanel"
[[ -f "$data/logs/agent.log" ]] || fail "--status did not create the log file"
[[ ! -e "$data/state.json" ]] || fail "--status created a state file"
[[ "$(in_root stat -c %U /home/member/.local/share/ZolvanePanel)" == member ]] ||
  fail "the data directory does not belong to the member"

if ! out=$(as_member zolvane_panel --reset) || [[ "$out" != "Local state cleared." ]]; then
  fail "zolvane_panel --reset printed: $out"
fi

# Removing keeps the (possibly edited) autostart entry, which then starts
# nothing since its TryExec is gone; purging removes it.
in_root apt-get remove -y -q zolvane-panel >>"$work/apt.log" 2>&1 ||
  fail "apt-get remove failed"
[[ ! -e "$sysroot/usr/bin/zolvane_panel" && ! -e "$sysroot/usr/share/zolvane-panel" &&
   ! -e "$sysroot/usr/$libdir/zolvane-panel" ]] || fail "apt-get remove left the program's files"
[[ -f "$sysroot/etc/xdg/autostart/zolvane-panel.desktop" ]] || fail "apt-get remove dropped the autostart conffile"
in_root apt-get purge -y -q zolvane-panel >>"$work/apt.log" 2>&1 ||
  fail "apt-get purge failed"
[[ ! -e "$sysroot/etc/xdg/autostart/zolvane-panel.desktop" ]] || fail "apt-get purge left the autostart entry"

if [[ $failures -gt 0 ]]; then
  say "$failures failure(s)"
  exit 1
fi
say "OK: $(basename "$deb") installs, runs and uninstalls in a clean Debian 12 root"
