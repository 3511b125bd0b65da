#!/usr/bin/env bash
# Corvexa.dll exports exactly the engine's interface and its documented extensions, under
# undecorated names, and imports only our two libraries and DLLs of the system.
set -euo pipefail
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
here=$(dirname "$0")
# The names the Linux check lists, the interface and its documented extensions, so that the two
# platforms cannot drift apart.
linux_check="$here/../exports/check_exports.sh"
interface=$(sed -n '/^expected="/,/"$/p' "$linux_check" | sed 's/^expected=//' | tr -d '"')
extensions=$(sed -n 's/^extensions+\?="\(.*\)"$/\1/p' "$linux_check")
if [ -z "$extensions" ]; then
  echo "no extensions= line in $linux_check"
  exit 1
fi
wanted=$(echo $interface $extensions | tr ' ' '\n' | sed '/^$/d' | sort)
actual=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  awk '/\]/ && NF >= 3 {print $NF}' | grep -v 'Table' | sort)
if [ "$actual" != "$wanted" ]; then
  echo "exported names differ from the interface:"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
imports=$("$objdump" -p "$dll" | awk '/DLL Name:/ {print $3}' | tr 'A-Z' 'a-z' | sort)
allowed="pelmora.dll tessaline.dll kernel32.dll advapi32.dll msvcrt.dll bcrypt.dll ole32.dll user32.dll"
for name in $imports; do
  if ! grep -qw "$name" <<<"$allowed"; then
    echo "$dll imports $name, which is neither ours nor the system's"
    exit 1
  fi
done
echo "$(echo "$actual" | wc -l) names exported; imports: $(echo $imports)"
