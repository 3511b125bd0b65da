# shellcheck shell=bash
# Reads the fenced code blocks of README.md, so that the tests run the commands and the example
# the README shows, not copies of them. Sourced by the scripts of this folder.

# readme_block <README> <section> <language> <n>: prints the n-th block (from 1) fenced as
# ```<language> in the section whose heading is "## <section>"; fails when there is none.
readme_block() {
  awk -v section="$2" -v fence="\`\`\`$3" -v want="$4" '
    /^## / { inside = (substr($0, 4) == section); block = 0; next }
    inside && !block && $0 == fence { block = 1; ++count; next }
    block && $0 == "```" { block = 0; next }
    block && count == want { print }
    END { exit count >= want ? 0 : 1 }
  ' "$1"
}

# readme_block_count <README> <section> <language>: how many such blocks the section has.
readme_block_count() {
  awk -v section="$2" -v fence="\`\`\`$3" '
    /^## / { inside = (substr($0, 4) == section); next }
    inside && $0 == fence { ++count }
    END { print count + 0 }
  ' "$1"
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
