# Sourced by the Windows test scripts: the tree's root ($here), a work folder removed at exit
# ($work; a script with more to undo sets its own trap and removes it there), Wine's name of a
# path, and the skip of a test that needs the private sound server.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Windows sees the work folder through Wine's drive Z:.
winpath() { echo "Z:${1//\//\\}"; }
# Skips (77) outside tools/with-sound-server.sh.
need_sound_server() {
  if [ "${CORVEXA_SOUND_SERVER:-}" != 1 ]; then
    echo "no sound server: run under tools/with-sound-server.sh"
    exit 77
  fi
}
