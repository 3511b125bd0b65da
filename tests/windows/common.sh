# Sourced by the Windows test scripts: the tree's root ($here), a work folder removed at exit
# ($work; a script with more to undo sets its own trap and removes it there), the players a
# script started in the background ($players), ended at exit, Wine's name of a path, and the skip
# of a test that needs the private sound server.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
players=()
end_players_and_work() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${players[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap end_players_and_work EXIT
# Windows sees the work folder through Wine's drive Z:.
winpath() { echo "Z:${1//\//\\}"; }
# Skips (77) outside tools/with-sound-server.sh.
need_sound_server() {
  if [ "${CORVEXA_SOUND_SERVER:-}" != 1 ]; then
    echo "no sound server: run under tools/with-sound-server.sh"
    exit 77
  fi
}
