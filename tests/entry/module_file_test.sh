#!/usr/bin/env bash
# The module file as a game loads it: exactly the four exports, undecorated, and no runtime DLL
# needed beside it.
set -euo pipefail
module=$1
dump=$(x86_64-w64-mingw32-objdump -p "$module")
# binutils 2.40 prints "[   0] Name", 2.44 "[   0] +base[   1]  0000 Name": the name ends the line.
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -nE 's/^\s*\[ *[0-9]+\].* ([A-Za-z_@?][^ ]*)$/\1/p' | sort)
expected=$(printf '%s\n' SabletintProbe_Mark SabletintProbe_Restore SabletintProbe_Summary SabletintProbe_Swap)
if [ "$exports" != "$expected" ]; then
  echo "exports differ:"; echo "$exports"; exit 1
fi
imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print toupper($3)}' | sort -u)
for dll in $imports; do
  case "$dll" in
    KERNEL32.DLL|MSVCRT.DLL|USER32.DLL|WS2_32.DLL) ;;
    *) echo "the module needs $dll beside it"; exit 1 ;;
  esac
done
echo "exports: $(echo $exports); imports: $(echo $imports)"
echo "1 passed, 0 failed"
