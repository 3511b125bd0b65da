#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own Wine prefix (build/win/wineprefix, made
# on first use), without Wine's debug chatter. The tests of the Windows build run through it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${CORVEXA_WINEPREFIX:-$root/build/win/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
