#!/usr/bin/env bash
# Checks an installed file tree of the agent: a staging copy made by
# `cmake --install` (--install-from BUILD_DIR) or an unpacked package
# (--tree DIR). It fails when
#   - the tree holds a file that is not the agent's (a test helper, a
#     benchmark, the local endpoint, anything not listed below);
#   - the executable, the resources of ui/ or a user-interface module the
#     build made is missing, or is not where the agent looks for it (with
#     --helper: a program that prints resource_dir() and the module loader's
#     finds, copied beside the installed executable);
#   - a desktop entry is invalid, or its Exec, TryExec or Icon does not name
#     an installed file;
#   - with --no-paths-of DIR (repeatable), the executable or a module, once
#     stripped as the package strips it, still holds the text DIR: a path of
#     the machine it was built on, meaningless on a member's.
# Options: --prefix P (the configured install prefix, default /usr),
# --libdir L (its library directory relative to the prefix, default lib),
# --autostart-dir D (default /etc/xdg/autostart), --built-modules-in DIR
# (every zolvane_ui_*.so found there must be installed), --run-status (run
# the installed executable's --status with a fresh HOME), --no-paths-of DIR.
set -euo pipefail
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

prefix=/usr
libdir=lib
autostart_dir=/etc/xdg/autostart
tree= build= helper= built_modules= run_status=
foreign_paths=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --install-from) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --libdir) libdir=$2; shift 2 ;;
    --autostart-dir) autostart_dir=$2; shift 2 ;;
    --helper) helper=$2; shift 2 ;;
    --built-modules-in) built_modules=$2; shift 2 ;;
    --run-status) run_status=1; shift ;;
    --no-paths-of) foreign_paths+=("$2"); shift 2 ;;
    *) echo "check-installed-tree: unknown argument $1" >&2; exit 2 ;;
  esac
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [[ -n "$build" ]]; then
  tree="$scratch/tree"
  DESTDIR="$tree" cmake --install "$build" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; exit 1; }
fi
[[ -n "$tree" && -d "$tree" ]] || { echo "check-installed-tree: give --tree DIR or --install-from BUILD_DIR" >&2; exit 2; }

command -v desktop-file-validate >/dev/null ||
  { echo "check-installed-tree: desktop-file-validate not found (Debian package desktop-file-utils)" >&2; exit 2; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

P=${prefix#/}
A=${autostart_dir#/}
exe="$tree/$P/bin/zolvane_panel"
ui="$tree/$P/share/zolvane-panel/ui"
modules="$tree/$P/$libdir/zolvane-panel"

# Only the agent's own files.
while IFS= read -r f; do
  case "$f" in
    "$P/bin/zolvane_panel") ;;
    "$P/$libdir"/zolvane-panel/*.so) ;;
    "$P"/share/zolvane-panel/ui/*) ;;
    "$P/share/applications/zolvane-panel.desktop") ;;
    "$P"/share/icons/hicolor/*/apps/zolvane-panel.png | "$P"/share/icons/hicolor/*/apps/zolvane-panel.svg) ;;
    "$P"/share/doc/zolvane-panel/*) ;;
    "$P/share/man/man1/zolvane_panel.1.gz") ;;
    "$A/zolvane-panel.desktop") ;;
    *) fail "unexpected file installed: /$f" ;;
  esac
done < <(cd "$tree" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)

[[ -x "$exe" ]] || fail "no executable at /$P/bin/zolvane_panel"
for f in share/man/man1/zolvane_panel.1.gz share/doc/zolvane-panel/copyright share/doc/zolvane-panel/changelog.gz; do
  [[ -f "$tree/$P/$f" ]] || fail "/$P/$f is not installed"
done

# Every resource of the repository's ui/, byte for byte.
while IFS= read -r f; do
  [[ "$(basename "$f")" == .gitkeep ]] && continue
  if [[ ! -f "$ui/$f" ]]; then
    fail "resource ui/$f is not installed in /$P/share/zolvane-panel/ui"
  elif ! cmp -s "$source_root/ui/$f" "$ui/$f"; then
    fail "installed ui/$f differs from the repository's"
  fi
done < <(cd "$source_root/ui" && find . -type f | sed 's|^\./||' | sort)

installed_modules=()
if [[ -d "$modules" ]]; then
  while IFS= read -r m; do installed_modules+=("$m"); done < <(cd "$modules" && find . -maxdepth 1 -name '*.so' | sed 's|^\./||' | sort)
fi
if [[ -n "$built_modules" ]]; then
  while IFS= read -r m; do
    [[ -f "$modules/$m" ]] || fail "module $m was built but is not installed in /$P/$libdir/zolvane-panel"
  done < <(find "$built_modules" -name 'zolvane_ui_*.so' -not -path '*/CMakeFiles/*' -printf '%f\n' | sort -u)
fi

if [[ -n "$helper" && -x "$exe" ]]; then
  cp "$helper" "$(dirname "$exe")/print_install_paths"
  report=$("$(dirname "$exe")/print_install_paths" "${installed_modules[@]}")
  rm -f "$(dirname "$exe")/print_install_paths"
  seen_resources=$(head -n 1 <<<"$report")
  [[ "$seen_resources" == "$ui" ]] ||
    fail "the installed agent looks for its resources in $seen_resources, not in $ui"
  for m in "${installed_modules[@]}"; do
    found=$(awk -F '\t' -v name="$m" '$1 == name { print $2 }' <<<"$report")
    [[ "$found" == "$modules/$m" ]] ||
      fail "the installed agent finds module $m at '$found', not at $modules/$m"
  done
fi

if [[ ${#foreign_paths[@]} -gt 0 ]]; then
  command -v strip >/dev/null && command -v strings >/dev/null ||
    { echo "check-installed-tree: strip and strings not found (Debian package binutils)" >&2; exit 2; }
  for f in "$exe" "${installed_modules[@]/#/$modules/}"; do
    [[ -f "$f" ]] || continue
    strip -o "$scratch/stripped" "$f"
    strings -a "$scratch/stripped" >"$scratch/strings"
    for dir in "${foreign_paths[@]}"; do
      if grep -qF "$dir" "$scratch/strings"; then
        fail "/${f#"$tree"/} holds the build machine's path $dir: $(grep -F "$dir" "$scratch/strings" | head -n 3 | tr '\n' ' ')"
      fi
    done
  done
fi

entry_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }
check_entry() {  # file kind
  local file=$1 kind=$2
  if [[ ! -f "$file" ]]; then fail "no $kind entry at /${file#"$tree"/}"; return; fi
  local complaints
  if ! complaints=$(desktop-file-validate --no-hints "$file" 2>&1) || [[ -n "$complaints" ]]; then
    fail "$kind entry does not pass desktop-file-validate: $complaints"
  fi
  local key
  for key in Exec TryExec; do
    [[ "$(entry_value "$file" "$key")" == "/$P/bin/zolvane_panel" ]] ||
      fail "$kind entry: $key=$(entry_value "$file" "$key"), expected /$P/bin/zolvane_panel"
  done
  local icon
  icon=$(entry_value "$file" Icon)
  compgen -G "$tree/$P/share/icons/hicolor/*/apps/$icon.*" >/dev/null ||
    fail "$kind entry: no installed icon named '$icon'"
}
check_entry "$tree/$P/share/applications/zolvane-panel.desktop" menu
check_entry "$tree/$A/zolvane-panel.desktop" autostart
[[ "$(entry_value "$tree/$A/zolvane-panel.desktop" X-GNOME-Autostart-enabled)" == true ]] ||
  fail "autostart entry is not enabled (X-GNOME-Autostart-enabled=true)"

if [[ -n "$run_status" && -x "$exe" ]]; then
  mkdir "$scratch/home"
  if ! env -u ZOLVANE_LAMBDA_URL -u ZOLVANE_POLL_INTERVAL -u ZOLVANE_BATCH_SIZE HOME="$scratch/home" \
      "$exe" --status >"$scratch/status.json" 2>"$scratch/status.err"; then
    fail "the installed zolvane_panel --status failed: $(cat "$scratch/status.err")"
  elif ! grep -q '^  "app": "Zolvane Panel",$' "$scratch/status.json"; then
    fail "the installed zolvane_panel --status printed: $(cat "$scratch/status.json")"
  fi
fi

if [[ $failures -gt 0 ]]; then
  echo "$failures problem(s) in the installed tree" >&2
  exit 1
fi
echo "OK: installed tree of the agent under /$P and /$A"
