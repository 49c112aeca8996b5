#!/usr/bin/env bash
# Checks every relative link and image in the Markdown files of a source tree:
# the file it names must exist, and an anchor ("file.md#heading", "#heading")
# must name a heading of that Markdown file, spelled as GitHub spells heading
# anchors. Links inside fenced code blocks and code spans are no links. Build
# directories (build*), out/ and .git/ are left out.
#
#   check_links.sh ROOT         checks the tree, prints each broken link, exits 1 if any
#   check_links.sh --self-test  checks that broken links are found and good ones pass
set -uo pipefail
export LC_ALL=C.UTF-8

# The anchors of each Markdown file, once read: "\nanchor\nanchor\n".
declare -A ANCHORS

# The lines of a Markdown file outside fenced code blocks, as "NUMBER<TAB>TEXT".
prose_lines() {
  awk '/^[[:space:]]*(```|~~~)/ { fence = !fence; next } !fence { print NR "\t" $0 }' "$1"
}

# The anchors of a Markdown file's headings, one per line: lower case, code
# marks and punctuation dropped, blanks made hyphens, "-1", "-2"... added to a
# repeated one.
anchors_of() {
  prose_lines "$1" | cut -f2- | grep -E '^#{1,6}[[:space:]]' |
    sed -E 's/^#+[[:space:]]+//; s/[[:space:]]+#+[[:space:]]*$//; s/[[:space:]]+$//' |
    sed -E 's/\[([^]]*)\]\([^)]*\)/\1/g; s/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

# Every link target of a Markdown file, as "LINE<TAB>TARGET".
links_of() {
  local number text target
  while IFS=$'\t' read -r number text; do
    if [[ $text =~ ^[[:space:]]*\[[^]]+\]:[[:space:]]+([^[:space:]]+) ]]; then
      printf '%s\t%s\n' "$number" "${BASH_REMATCH[1]}"
    fi
    while [[ $text =~ \]\(([^\)]*)\) ]]; do
      target=${BASH_REMATCH[1]}
      text=${text#*"${BASH_REMATCH[0]}"}
      target=${target#<}
      target=${target%%[[:space:]]*}
      target=${target%>}
      printf '%s\t%s\n' "$number" "$target"
    done
    while [[ $text =~ (src|href)=\"([^\"]*)\" ]]; do
      printf '%s\t%s\n' "$number" "${BASH_REMATCH[2]}"
      text=${text#*"${BASH_REMATCH[0]}"}
    done
  done < <(prose_lines "$1" | sed -E 's/``[^`]*``//g; s/`[^`]*`//g')
}

# Checks one Markdown file; prints its broken links; fails if it has any.
check_file() {
  local file=$1 dir broken=0 number target path anchor resolved
  dir=$(dirname "$file")
  while IFS=$'\t' read -r number target; do
    [[ -z $target ]] && { echo "$file:$number: empty link"; broken=1; continue; }
    # Another scheme (https:, mailto:) or another host: not checked here.
    [[ $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: || $target == //* ]] && continue
    path=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    path=${path//%20/ }
    if [[ -z $path ]]; then
      resolved=$file
    elif [[ $path == /* ]]; then
      resolved=$ROOT$path
    else
      resolved=$dir/$path
    fi
    if [[ ! -e $resolved ]]; then
      echo "$file:$number: broken link $target: $path does not exist"
      broken=1
      continue
    fi
    if [[ -n $anchor && $resolved == *.md && -f $resolved ]]; then
      [[ -v ANCHORS[$resolved] ]] || ANCHORS[$resolved]=$'\n'$(anchors_of "$resolved")$'\n'
      if [[ ${ANCHORS[$resolved]} != *$'\n'"$anchor"$'\n'* ]]; then
        echo "$file:$number: broken link $target: no heading #$anchor in ${path:-this file}"
        broken=1
      fi
    fi
  done < <(links_of "$file")
  return "$broken"
}

check_tree() {
  ROOT=$(cd "$1" && pwd) || return 2
  local status=0 count=0 file
  while IFS= read -r -d '' file; do
    count=$((count + 1))
    check_file "$file" || status=1
  done < <(find "$ROOT" \( -path "$ROOT/build*" -o -path "$ROOT/out" -o -name .git \) -prune \
             -o -name '*.md' -type f -print0 | sort -z)
  if [[ $count -eq 0 ]]; then
    echo "no Markdown files under $ROOT"
    return 1
  fi
  [[ $status -eq 0 ]] && echo "links: $count Markdown files, every relative link resolves"
  return "$status"
}

self_test() {
  local tree out status
  tree=$(mktemp -d) || return 2
  trap 'rm -rf "$tree"' RETURN
  mkdir -p "$tree/docs" "$tree/build-x"
  touch "$tree/docs/picture.png"
  cat >"$tree/README.md" <<'EOF'
# Top
## Read `on`, please
## Read on, please
[good](docs/guide.md) [good anchor](docs/guide.md#the-keys-ini) ![good](docs/picture.png)
[own anchor](#read-on-please-1) [web](https://example.org/x) `[code](nowhere.md)`
[bad file](docs/missing.md) ![bad image](docs/missing.png)
[bad anchor](docs/guide.md#no-such-heading)
```sh
[in a code block](nowhere-either.md)
```
EOF
  cat >"$tree/docs/guide.md" <<'EOF'
# Guide
## The keys: `[ini]`
[back](../README.md#top) [bad own anchor](#nope)
[ref]: ../gone.md
EOF
  printf '[ignored](missing.md)\n' >"$tree/build-x/notes.md"
  out=$(check_tree "$tree")
  status=$?
  local want=("README.md:6: broken link docs/missing.md"
              "README.md:6: broken link docs/missing.png"
              "README.md:7: broken link docs/guide.md#no-such-heading"
              "docs/guide.md:3: broken link #nope"
              "docs/guide.md:4: broken link ../gone.md")
  local failed=0 line
  [[ $status -eq 1 ]] || { echo "self-test: exit status $status, expected 1"; failed=1; }
  for line in "${want[@]}"; do
    grep -qF -- "$tree/$line" <<<"$out" || { echo "self-test: not reported: $line"; failed=1; }
  done
  if [[ $(grep -c 'broken link' <<<"$out") -ne ${#want[@]} ]]; then
    echo "self-test: reported more than the broken links:"
    failed=1
  fi
  [[ $failed -eq 0 ]] && echo "self-test: the broken links, and only those, are reported" ||
    printf '%s\n' "$out"
  return "$failed"
}

case "${1:-}" in
  --self-test) self_test ;;
  "" | -*) echo "usage: $0 ROOT | --self-test" >&2; exit 2 ;;
  *) check_tree "$1" ;;
esac
