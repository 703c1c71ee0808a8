#!/usr/bin/env bash
# Builds the Windows agent on this machine and tests it under Wine:
#   1. installs what is missing (mingw-w64 with posix threads, Wine, the build
#      tools, the sqlite3 shell, Xvfb and the X and D-Bus tools; as root, or
#      through sudo);
#   2. builds the Windows libraries from Debian's sources once
#      (scripts/build-windows-deps.sh, cached outside the tree);
#   3. fetches the WebView2 SDK into the same cache (fetch-webview2-sdk.sh,
#      with the .NET SDK) and builds build-windows/ (zolvane_panel.exe,
#      zolvane_ui_tray_win32.dll, zolvane_ui_webview_win32.dll,
#      unit_tests.exe, e2e_tests.exe, tray_win32_test.exe) with
#      cmake/mingw-w64-x86_64.cmake, warnings as errors, and the local endpoint and the Linux
#      agent in build/ when they are not there yet;
#   4. in a fresh Wine prefix of its own, with the local endpoint running
#      natively on 127.0.0.1 (plain HTTP, and HTTPS with a certificate of a CA
#      made for the run): runs the unit, end-to-end and tray tests under
#      ctest (the tray's under a private X server of its own), then
#      checks the built agent as a whole: --status, --once against Chrome and
#      Firefox histories under LOCALAPPDATA and APPDATA giving the very
#      request bodies the Linux build sends for the same visits, --reset, and
#      two --once at the same time sending nothing twice; then --register
#      from an unregistered state, where the window module finds no WebView2
#      runtime and the page opens in the browser through Wine's opener, filled
#      in by a headless Chromium (tests/page/agent-in-browser.mjs); then the
#      installer (scripts/package-windows.sh): a silent install, the
#      installed agent's --status, an upgrade over a running agent, a silent
#      uninstall.
# Exit status 0 when everything passed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-windows
linux_build=${ZOLVANE_LINUX_BUILD:-$root/build}
jobs=$(nproc)
started=$SECONDS

log() { printf '== %s\n' "$*"; }
fail() { printf 'test-windows: FAILED: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------- 1. tools

# Xvfb and the X and D-Bus tools: the tray module's test runs under a
# private X server (tests/gui/run-gui-test.sh).
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 cmake ninja-build pkg-config sqlite3
  openssl python3 xvfb xauth x11-utils dbus-daemon nsis curl chromium nodejs npm)
# As in install-deps.sh: a Node.js from elsewhere (whose nodejs carries npm
# and conflicts with Debian's npm package) counts as present.
declare -A command_of=([nodejs]=node [npm]=npm [chromium]=chromium)
missing=()
for p in "${packages[@]}"; do
  if [ -n "${command_of[$p]:-}" ] && command -v "${command_of[$p]}" >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
wine=$(command -v wine || echo /usr/lib/wine/wine64)

# ---------------------------------------------------------------- 2, 3. builds

log "Windows libraries (scripts/build-windows-deps.sh)"
"$root/scripts/build-windows-deps.sh"
log "the WebView2 SDK (scripts/fetch-webview2-sdk.sh)"
"$root/scripts/fetch-webview2-sdk.sh"

if [ ! -x "$linux_build/endpoint/zolvane_local_endpoint" ] || [ ! -x "$linux_build/agent/zolvane_panel" ]; then
  log "the local endpoint and the Linux agent ($linux_build)"
  [ -f "$linux_build/build.ninja" ] || cmake -S "$root" -B "$linux_build" -G Ninja
fi
# Up to date in any case: the bodies of both builds are compared below.
cmake --build "$linux_build" --target zolvane_local_endpoint zolvane_panel

log "build-windows/ (mingw-w64, static, warnings as errors)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZOLVANE_BUILD_TESTS=ON -DZOLVANE_BUILD_BENCH=OFF -DZOLVANE_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
log "built in $((SECONDS - started)) s"

# ---------------------------------------------------------------- 4. under Wine

work=$(mktemp -d /tmp/zolvane-windows-test.XXXXXX)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
endpoint_pids=()
cleanup() {
  local pid
  for pid in "${endpoint_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The Windows path of a file of this machine: Wine's drive Z: is its root.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

log "a fresh Wine prefix"
wine_started=$SECONDS
mkdir -p "$WINEPREFIX"
"$wine" wineboot -i >/dev/null 2>&1
# One Wine server for the whole run, started apart from every pipe of this
# script: a server started by a program under test would keep that
# program's output open after it ended.
wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$wineserver_bin" -w
"$wineserver_bin" -p </dev/null >/dev/null 2>&1
# Wine's own services (services.exe, winedevice.exe, ...) start with the
# first program of a server's life and inherit that program's standard
# streams: started here, they hold no pipe of ctest's open.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
log "Wine prefix ready in $((SECONDS - wine_started)) s"

# start_endpoint NAME [ARGS...]: starts the local endpoint natively; sets
# NAME_url and NAME_db.
start_endpoint() {
  local name=$1
  shift
  local out=$work/$name.out db=$work/$name.sqlite
  "$linux_build/endpoint/zolvane_local_endpoint" --db "$db" "$@" >"$out" 2>"$work/$name.err" &
  endpoint_pids+=($!)
  local i
  for i in $(seq 1 300); do
    grep -q '^control token: ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  local url
  url=$(sed -n 's/^listening on //p' "$out")
  [ -n "$url" ] || fail "the local endpoint did not start: $(cat "$work/$name.err")"
  printf -v "${name}_url" '%s' "$url"
  printf -v "${name}_db" '%s' "$db"
}

# A CA of this run and a certificate for 127.0.0.1 signed by it, and another
# CA: the TLS test trusts the first through the agent's CA setting and sees
# the second refuse the endpoint's certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zolvane test CA" -keyout "$work/ca.key" \
  -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zolvane other CA" -keyout "$work/other-ca.key" \
  -out "$work/other-ca.pem" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

start_endpoint plain
start_endpoint tls --cert "$work/server.pem" --key "$work/server.key"

log "unit, end-to-end and tray tests under Wine (ctest)"
ZOLVANE_TEST_ENDPOINT_URL=$plain_url ZOLVANE_TEST_TLS_URL=$tls_url ZOLVANE_TEST_TLS_CA=$(winpath "$work/ca.pem") \
  ZOLVANE_TEST_TLS_OTHER_CA=$(winpath "$work/other-ca.pem") ctest --test-dir "$build" --output-on-failure -j "$jobs" </dev/null

# ---------------------------------------------------------------- the agent as a whole

log "zolvane_panel.exe against the Linux build"
exe=$build/agent/zolvane_panel.exe
linux_exe=$linux_build/agent/zolvane_panel
fixtures=$work/fixtures
schema() {  # the browsers' own schemas, as the tests build them
  sed -n "/$1 = R\"sql(/,/^)sql\"/p" "$root/tests/support/history_schemas.h" | sed '1d;$d'
}
mkdir -p "$fixtures"
schema kChromiumSchema | sqlite3 "$fixtures/History"
schema kFirefoxSchema | sqlite3 "$fixtures/places.sqlite" >/dev/null
# Visits whose redaction goes through every part of it: parameters whose
# names look personal, e-mail addresses, Unicode hosts, paths and values
# (case mapping and NFKC from ICU's data), percent-escapes and fragments.
# Chromium stores microseconds since 1601, Firefox since 1970.
sqlite3 "$fixtures/History" <<'SQL'
INSERT INTO urls(id, url) VALUES
  (1, 'https://Mail.Example.COM/inbox?email=ann.lee@example.org&lang=en'),
  (2, 'https://bücher.example/suche?q=straße+ǅ&user_name=Zoë&Session=ab12#tab=ﬁrst'),
  (3, 'https://shop.example/p/123?ref=bob@example.net&postcode=SW1A%201AA'),
  (4, 'https://ＥＸＡＭＰＬＥ.org/%E2%91%A0?token=Ⅻ&x=%F0%9F%98%80'),
  (5, 'https://example.org/#/account?phone=+44%2020%207946%200958&cvv=123'),
  (6, 'chrome://settings/'),
  (7, 'https://[2001:db8::1]:8443/a?uid=İstanbul&name=ΣΟΦΙΑ');
INSERT INTO visits(url, visit_time) VALUES
  (1, 13354000000000000), (2, 13354000001000001), (3, 13354000002500000), (6, 13354000003000000),
  (4, 13354000004000999), (5, 13354000005000000), (7, 13354000006000000), (1, 13354000007000000);
SQL
sqlite3 "$fixtures/places.sqlite" <<'SQL'
INSERT INTO moz_places(id, url, guid) VALUES
  (1, 'https://www.Example.com/search?q=hiv+test+near+me', 'g1'),
  (2, 'https://forum.example/t/42?password=hunter2&api_key=K&filename=a.pdf', 'g2'),
  (3, 'https://straße.example/ǈ?E-Mail=carol@example.com', 'g3'),
  (4, 'moz-extension://abc/page.html', 'g4'),
  (5, 'https://example.net/path/Ω/?dob=1990-01-01&guid=x#birth_date=2000', 'g5');
INSERT INTO moz_historyvisits(place_id, visit_date, visit_type) VALUES
  (1, 1709164798000123, 1), (2, 1709164799000000, 1), (4, 1709164800000000, 1),
  (3, 1709164801123456, 1), (5, 1709164802999999, 1), (1, 1709164803000000, 1);
SQL

# place_fixtures DIR-OF-CHROME-PROFILES DIR-OF-FIREFOX-PROFILES DATA-DIR UID
place_fixtures() {
  mkdir -p "$1/Default" "$2/ab12.default-release" "$3"
  cp "$fixtures/History" "$1/Default/History"
  cp "$fixtures/places.sqlite" "$2/ab12.default-release/places.sqlite"
  printf '{"registered": true, "uid": "%s"}' "$4" >"$3/state.json"
}

linux_home=$work/linux-home
place_fixtures "$linux_home/.config/google-chrome" "$linux_home/.mozilla/firefox" \
  "$linux_home/.local/share/ZolvanePanel" m-acceptance
mkdir -p "$linux_home/tmp"
# The end-to-end tests above sent requests of their own to the same endpoint.
before=$(sqlite3 "$plain_db" 'select coalesce(max(id), 0) from batches')
HOME=$linux_home TMPDIR=$linux_home/tmp ZOLVANE_LAMBDA_URL=$plain_url ZOLVANE_BATCH_SIZE=4 \
  "$linux_exe" --once >"$work/linux.out" </dev/null
linux_last=$(sqlite3 "$plain_db" 'select coalesce(max(id), 0) from batches')
linux_batches=$((linux_last - before))

win_home=$work/windows-home
local_dir=$win_home/AppData/Local
roaming_dir=$win_home/AppData/Roaming
place_fixtures "$local_dir/Google/Chrome/User Data" "$roaming_dir/Mozilla/Firefox/Profiles" \
  "$local_dir/ZolvanePanel" m-acceptance
mkdir -p "$win_home/Temp"
# run_windows OUT ERR ARGS...: zolvane_panel.exe with this home. Wine sets
# the profile's variables (LOCALAPPDATA, APPDATA, USERPROFILE, TEMP) from
# its prefix whatever this shell exports, so cmd sets them. Its standard
# output is a text stream, with CR LF line ends; OUT gets them as LF. The
# paths hold no blank, which cmd would need quoted.
run_windows() {
  local out=$1 err=$2 rc=0 line="" name value
  shift 2
  for name in LOCALAPPDATA=$local_dir APPDATA=$roaming_dir USERPROFILE=$win_home TMP=$win_home/Temp \
    TEMP=$win_home/Temp; do
    line+="set ${name%%=*}=$(winpath "${name#*=}")&& "
  done
  ZOLVANE_LAMBDA_URL=$plain_url ZOLVANE_BATCH_SIZE=4 \
    "$wine" cmd /c "$line$(winpath "$exe") $*" >"$out.crlf" 2>"$err" </dev/null || rc=$?
  grep -q $'\r$' "$out.crlf" || [ ! -s "$out.crlf" ] || fail "standard output without CR LF: $(cat "$out.crlf")"
  tr -d '\r' <"$out.crlf" >"$out"
  return $rc
}

run_windows "$work/status.out" "$work/status.err" --status
python3 - "$work/status.out" "$(winpath "$local_dir")" <<'PY' || fail "--status: $(cat "$work/status.out" "$work/status.err")"
import json, sys
report = json.load(open(sys.argv[1]))
expected = sys.argv[2] + "\\ZolvanePanel\\logs\\agent.log"
assert report["log_file"] == expected, (report["log_file"], expected)
assert report["browsers_detected"] == ["Chrome", "Firefox"], report["browsers_detected"]
assert report["registered"] is True and report["uid"] == "m-acceptance", report
PY
[ -f "$local_dir/ZolvanePanel/logs/agent.log" ] || fail "--status made no logs\\agent.log"
echo "--status: the report names $(winpath "$local_dir")\\ZolvanePanel\\logs\\agent.log"

run_windows "$work/once.out" "$work/once.err" --once
linux_count=$(cat "$work/linux.out")
[ "$(cat "$work/once.out")" = "$linux_count" ] || fail "--once printed '$(cat "$work/once.out")', Linux '$linux_count'"
linux_bodies=$(sqlite3 "$plain_db" "select hex(body) from batches where id > $before and id <= $linux_last order by id")
windows_bodies=$(sqlite3 "$plain_db" "select hex(body) from batches where id > $linux_last order by id")
[ -n "$linux_bodies" ] || fail "the Linux build sent nothing"
[ "$linux_bodies" = "$windows_bodies" ] || {
  sqlite3 "$plain_db" "select id, body from batches where id > $before order by id" >&2
  fail "the request bodies of the two builds differ"
}
echo "--once: $linux_count, $linux_batches request bodies identical, byte for byte, to the Linux build's"
grep -q $'\r\n' "$local_dir/ZolvanePanel/state.json" || fail "state.json has no CR LF line ends"

run_windows "$work/reset.out" "$work/reset.err" --reset
[ "$(cat "$work/reset.out")" = "Local state cleared." ] || fail "--reset printed '$(cat "$work/reset.out")'"
[ ! -e "$local_dir/ZolvanePanel/state.json" ] || fail "--reset left state.json"
[ -f "$local_dir/ZolvanePanel/logs/agent.log" ] || fail "--reset removed the log"
echo "--reset: state.json deleted, logs\\agent.log kept"

# Two passes at once over the same state: one waits for the other's lock
# (LockFileEx), then finds the watermarks moved. The endpoint holds the
# first pass's first request, so that the first pass is in the middle of its
# upload, holding the lock, until the second is seen to have opened the lock
# file (one more open description of it on the machine: Wine's server opens
# the file for the process), however slowly either of them starts.
printf '{"registered": true, "uid": "m-concurrent"}' >"$local_dir/ZolvanePanel/state.json"
token=$(sed -n 's/^control token: //p' "$work/plain.out")
plain_base=${plain_url%/prod/tracker}
control() { curl -fsS -H "X-Control-Token: $token" "$@"; }
arrived() {
  control "$plain_base/_control/counts" | python3 -c 'import json,sys; print(json.load(sys.stdin)["arrived"])' ||
    fail "the endpoint gave no counts"
}
pass_lock=$(realpath -m "$local_dir/ZolvanePanel/pass.lock")
# Processes come and go while find reads /proc: what vanished is no error.
lock_opens() { { find /proc/[0-9]*/fd -maxdepth 1 -lname "$pass_lock" 2>/dev/null || true; } | wc -l; }
# wait_for WHAT PID COMMAND...: until COMMAND succeeds; fails when process
# PID ended first, or after ten minutes (only ever for what is not coming).
wait_for() {
  local what=$1 pid=$2 deadline=$((SECONDS + 600))
  shift 2
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "a concurrent --once ended before $what"
    [ "$SECONDS" -lt "$deadline" ] || fail "a concurrent --once: no sign of $what"
    sleep 0.1
  done
}
control -H 'Content-Type: application/json' -d '{"hold": true}' "$plain_base/_control/faults" >/dev/null ||
  fail "the endpoint took no fault"
arrived_before=$(arrived)
run_windows "$work/c1.out" "$work/c1.err" --once &
first=$!
first_request_held() { [ "$(arrived)" -gt "$arrived_before" ]; }
wait_for "its first request" "$first" first_request_held
opens_before=$(lock_opens)
[ "$opens_before" -ge 1 ] || fail "the first --once, mid-upload, holds no open $pass_lock"
run_windows "$work/c2.out" "$work/c2.err" --once &
second=$!
second_at_lock() { [ "$(lock_opens)" -gt "$opens_before" ]; }
wait_for "the second opening the lock file" "$second" second_at_lock
[ "$(arrived)" -eq $((arrived_before + 1)) ] || fail "the second --once sent while the first held the lock"
control -X POST -H 'Content-Type: application/json' -d '{}' "$plain_base/_control/release" >/dev/null ||
  fail "the endpoint did not let the held request go"
wait "$first" || fail "the first concurrent --once failed: $(cat "$work/c1.err")"
wait "$second" || fail "the second concurrent --once failed: $(cat "$work/c2.err")"
total=$(sqlite3 "$plain_db" "select count(*) from clicks where uid = 'm-concurrent'")
distinct=$(sqlite3 "$plain_db" \
  "select count(*) from (select distinct browser, url, visit_ts from clicks where uid = 'm-concurrent')")
expected=$(sed -n 's/^Uploaded \([0-9]*\) visits$/\1/p' "$work/once.out")
reported=$(cat "$work/c1.out" "$work/c2.out" | sed -n 's/^Uploaded \([0-9]*\) visits$/\1/p' | awk '{ n += $1 } END { print n + 0 }')
[ "$total" = "$distinct" ] || fail "two concurrent --once sent $((total - distinct)) visit(s) twice"
[ "$total" = "$expected" ] || fail "two concurrent --once sent $total visits, not $expected"
[ "$reported" = "$expected" ] || fail "two concurrent --once reported $reported visits, not $expected"
echo "two --once at once: $(cat "$work/c1.out") + $(cat "$work/c2.out"), $total visits, none twice"

# ---------------------------------------------------------------- registration

# Wine has no WebView2 runtime: the window module says so, and the first
# registration goes to the page in the browser. Wine hands a web address to
# the Unix programs its WineBrowser key names; the test's opener there writes
# the address down, and Debian's Chromium, headless, fills in the page.
log "registration in the browser under Wine (no WebView2 runtime)"
reg_home=$work/register-home
reg_local=$reg_home/AppData/Local
reg_roaming=$reg_home/AppData/Roaming
mkdir -p "$reg_local/Google/Chrome/User Data/Default" "$reg_roaming" "$reg_home/Temp" "$work/opener"
cp "$fixtures/History" "$reg_local/Google/Chrome/User Data/Default/History"
cat >"$work/opener/zolvane-test-opener" <<OPENER
#!/bin/sh
printf '%s' "\$1" >"$work/opened.tmp" && mv "$work/opened.tmp" "$work/opened.txt"
OPENER
chmod +x "$work/opener/zolvane-test-opener"
"$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$work/opener/zolvane-test-opener" /f \
  </dev/null >/dev/null 2>&1
line=""
for name in LOCALAPPDATA=$reg_local APPDATA=$reg_roaming USERPROFILE=$reg_home TMP=$reg_home/Temp TEMP=$reg_home/Temp; do
  line+="set ${name%%=*}=$(winpath "${name#*=}")&& "
done
node=$(command -v node) || fail "node is needed for the registration in the browser"
chromium=$(command -v chromium) || fail "chromium is needed for the registration in the browser"
( cd "$root/tests/page" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error )
# The command as JSON, made by node so that no backslash needs escaping here.
argv=$("$node" -e 'console.log(JSON.stringify(process.argv.slice(1)))' "$wine" cmd /c "$line$(winpath "$exe") --register")
ZOLVANE_AGENT_ARGV=$argv \
  ZOLVANE_OPENED_FILE=$work/opened.txt ZOLVANE_STATE_FILE=$reg_local/ZolvanePanel/state.json \
  ZOLVANE_LOG_FILE=$reg_local/ZolvanePanel/logs/agent.log ZOLVANE_ENDPOINT_URL=$plain_url \
  ZOLVANE_CONTROL_TOKEN=$(sed -n 's/^control token: //p' "$work/plain.out") ZOLVANE_EXPECT_UPLOAD=1 \
  ZOLVANE_CHROMIUM=$chromium "$node" --test "$root/tests/page/agent-in-browser.mjs" </dev/null ||
  fail "the registration in the browser under Wine failed"
grep -q "the Microsoft Edge WebView2 Runtime is not installed" "$reg_local/ZolvanePanel/logs/agent.log" ||
  fail "the window module did not say that the WebView2 runtime is missing"
grep -h "WebView2 Runtime is not installed" "$reg_local/ZolvanePanel/logs/agent.log" | head -n 1

# ---------------------------------------------------------------- the installer

log "the installer (NSIS): a silent install, an upgrade over a running agent, a silent uninstall"
installer_started=$SECONDS
installer=$("$root/scripts/package-windows.sh" "$build")
echo "built $installer"
# The installer runs with this prefix's own profile (no variables of the
# checks above); Wine's menu builder would mirror shortcuts onto this machine.
installer_env=(env -u LOCALAPPDATA -u APPDATA WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d")
win_var() { "$wine" cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r'; }
unix_of() { "$wine" winepath.exe -u "$1" </dev/null 2>/dev/null | tr -d '\r'; }
prefix_local=$(win_var LOCALAPPDATA)
prefix_appdata=$(win_var APPDATA)
install_win="$prefix_local\\Programs\\Zolvane Panel"
install_dir=$(unix_of "$install_win")
shortcut_win="$prefix_appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Zolvane Panel.lnk"
data_dir=$(unix_of "$prefix_local\\ZolvanePanel")
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZolvanePanel'
[ -n "$install_dir" ] && [ -n "$data_dir" ] || fail "the prefix's profile folders could not be found"
[ ! -e "$install_dir" ] || fail "the prefix already holds an installation"

"${installer_env[@]}" "$wine" "$installer" /S /NOREGISTER </dev/null >/dev/null 2>&1 || fail "the silent install failed"
for f in agent/zolvane_panel.exe lib/zolvane-panel/zolvane_ui_tray_win32.dll; do
  cmp -s "$build/$f" "$install_dir/${f##*/}" || fail "the install holds no copy of $f"
done
cmp -s "$root/ui/registration.html" "$install_dir/ui/registration.html" || fail "the install holds no ui\\registration.html"
[ -f "$install_dir/uninstall.exe" ] || fail "the install holds no uninstall.exe"
mapfile -t link < <("$wine" "$build/tests/shortcut_target.exe" "$shortcut_win" </dev/null 2>/dev/null | tr -d '\r')
[ "${link[0]:-}" = "$install_win\\zolvane_panel.exe" ] || fail "the Startup shortcut starts '${link[0]:-nothing}'"
[ -z "${link[1]:-}" ] || fail "the Startup shortcut passes '${link[1]}': the full agent takes no option"
[ "${link[2]:-}" = "$install_win" ] || fail "the Startup shortcut works in '${link[2]:-nothing}'"
"$wine" reg query "$key" </dev/null 2>/dev/null | tr -d '\r' >"$work/uninstall-entry.txt" || fail "no uninstall entry"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
python3 - "$work/uninstall-entry.txt" "$install_win" "$version" <<'PY' || fail "the uninstall entry: $(cat "$work/uninstall-entry.txt")"
import re, sys
values = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
    if m:
        values[m.group(1)] = m.group(3).strip()
install, version = sys.argv[2], sys.argv[3]
expected = {
    "DisplayName": "Zolvane Panel", "Publisher": "Zolvane Panel", "DisplayVersion": version,
    "DisplayIcon": install + "\\zolvane_panel.exe,0", "InstallLocation": install,
    "UninstallString": '"' + install + '\\uninstall.exe"',
    "QuietUninstallString": '"' + install + '\\uninstall.exe" /S',
}
for name, value in expected.items():
    assert values.get(name) == value, (name, values.get(name), value)
assert int(values["EstimatedSize"], 16) > 1000, values.get("EstimatedSize")
PY
echo "silent install: the files, the Startup shortcut to $install_win\\zolvane_panel.exe, the uninstall entry"

"$wine" "$install_dir/zolvane_panel.exe" --status </dev/null >"$work/installed-status.out" 2>"$work/installed-status.err" ||
  fail "the installed agent's --status failed: $(cat "$work/installed-status.err")"
python3 - "$work/installed-status.out" "$prefix_local" <<'PY' || fail "installed --status: $(cat "$work/installed-status.out")"
import json, sys
report = json.loads(open(sys.argv[1], encoding="utf-8").read().replace("\r\n", "\n"))
assert report["log_file"] == sys.argv[2] + "\\ZolvanePanel\\logs\\agent.log", report["log_file"]
assert report["registered"] is False, report
PY
echo "the installed agent's --status names $prefix_local\\ZolvanePanel\\logs\\agent.log"

# An upgrade while the agent runs: a pass of the installed agent waits on an
# endpoint that holds its request; the installer asks it to quit, and it
# ends as SIGTERM ends it.
mkdir -p "$data_dir" "$(unix_of "$prefix_local\\Google\\Chrome\\User Data")/Default"
cp "$fixtures/History" "$(unix_of "$prefix_local\\Google\\Chrome\\User Data")/Default/History"
printf '{"registered": true, "uid": "m-upgrade"}' >"$data_dir/state.json"
requests_before=$(arrived)
control -H 'Content-Type: application/json' -d '{"hold": true, "count": 1}' "$plain_base/_control/faults" >/dev/null ||
  fail "the endpoint took no fault"
ZOLVANE_LAMBDA_URL=$plain_url "$wine" "$install_dir/zolvane_panel.exe" --once </dev/null >"$work/upgrade-once.out" 2>&1 &
running=$!
for i in $(seq 1 600); do
  now=$(arrived)
  [ "$now" -gt "$requests_before" ] && break
  kill -0 "$running" 2>/dev/null || fail "the installed agent ended before its request: $(cat "$work/upgrade-once.out")"
  sleep 0.2
done
[ "$now" -gt "$requests_before" ] || fail "the installed agent sent no request"
upgrade_started=$SECONDS
"${installer_env[@]}" "$wine" "$installer" /S /NOREGISTER </dev/null >/dev/null 2>&1 || fail "the upgrade failed"
rc=0
wait "$running" || rc=$?
[ "$rc" -eq 143 ] || fail "the running agent ended with $rc, not 143 as after SIGTERM: $(cat "$work/upgrade-once.out")"
cmp -s "$build/agent/zolvane_panel.exe" "$install_dir/zolvane_panel.exe" || fail "the upgrade left no program"
# The held request goes on; the agent that sent it has gone.
control -X POST -H 'Content-Type: application/json' -d '{}' "$plain_base/_control/release" >/dev/null
echo "upgrade: the running agent quit with 143 within $((SECONDS - upgrade_started)) s of the installer's start"

"${installer_env[@]}" "$wine" "$install_dir/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the silent uninstall failed"
# The uninstaller runs on from a copy of itself in the temporary folder.
for i in $(seq 1 300); do
  [ ! -e "$install_dir" ] && ! "$wine" reg query "$key" </dev/null >/dev/null 2>&1 && break
  sleep 0.2
done
[ ! -e "$install_dir" ] || fail "the uninstall left $(cd "$install_dir" && find . -type f | head -5)"
! "$wine" reg query "$key" </dev/null >/dev/null 2>&1 || fail "the uninstall left its entry"
[ ! -e "$(unix_of "$shortcut_win")" ] || fail "the uninstall left the Startup shortcut"
[ -f "$data_dir/state.json" ] || fail "the silent uninstall removed the member's data"
echo "silent uninstall: no program, shortcut or entry left; the data folder kept"
log "the installer built and checked in $((SECONDS - installer_started)) s"

log "Windows tests passed in $((SECONDS - started)) s"
