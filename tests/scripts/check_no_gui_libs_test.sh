#!/bin/sh
# The GUI-library check fails on what it cannot read and on what links a GUI
# library, and passes only on a binary it has read that links none.
# Usage: check_no_gui_libs_test.sh CHECK CLEAN_BINARY GUI_MODULE CXX
set -u
check=$1 clean=$2 gui=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # expect <status> <what> <command>...
  want=$1 what=$2
  shift 2
  "$@" >"$work/out" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: exit status $got, expected $want" >&2
    sed 's/^/    /' "$work/out" >&2
    failures=$((failures + 1))
  else
    echo "ok: $what (exit status $got)"
  fi
}

printf 'not an ELF file\n' >"$work/text"
# A readelf that fails whatever it is given, first on PATH.
mkdir "$work/bin"
printf '#!/bin/sh\necho "readelf: broken" >&2\nexit 1\n' >"$work/bin/readelf"
chmod +x "$work/bin/readelf"
# An ELF file with no dynamic section: an object file.
printf 'int f() { return 0; }\n' >"$work/f.cpp"
"$cxx" -c -o "$work/f.o" "$work/f.cpp" || exit 1

expect 0 "a binary that links no GUI library" "$check" "$clean"
expect 1 "the GTK tray module" "$check" "$gui"
expect 1 "a missing file" "$check" "$work/no-such-file"
expect 1 "a file that is not ELF" "$check" "$work/text"
expect 1 "an ELF file that names no library" "$check" "$work/f.o"
expect 1 "readelf failing" env PATH="$work/bin:$PATH" "$check" "$clean"
expect 2 "no binary given" "$check"

[ "$failures" -eq 0 ]
