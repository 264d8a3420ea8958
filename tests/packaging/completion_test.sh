#!/usr/bin/env bash
# The bash completion of dbloader-cli, held to the program's own --help: every command and option
# that --help lists is offered, each option where it belongs (those of every command anywhere,
# a command's own after it), and an option's value and a command's operands complete as what
# --help calls them. A command or option that --help gains and the completion lacks fails here.
# Usage: completion_test.sh COMPLETION_FILE PROGRAM   (the source's, or the installed ones)
set -euo pipefail
completion_file=$(realpath "$1")
program=$(realpath "$2")
cd "$(dirname "$0")/../.."
source scripts/common.sh

work=$(mktemp -d /tmp/dbloader-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The completion lists ports with `PROGRAM ports`: a stand-in program lists two.
printf '#!/bin/sh\nprintf "ttyUSB0\\tFTDI\\tok\\nttyS0\\t\\tok\\n"\n' >"$work/lister"
chmod 755 "$work/lister"
mkdir "$work/images" "$work/images/old"
touch "$work/images/a.bin" "$work/images/notes.txt"

# completion WORD...: what the completion offers for the last word of the command line
# `dbloader-cli WORD...` as bash splits it (OPTION=VALUE is OPTION, "=", VALUE), sorted, on one
# line. The file is loaded from within a function, as bash-completion loads it.
completion() {
  bash -c 'load() { source "$1"; }
    load "$1"
    shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _dbloader_cli
    printf "%s\n" "${COMPREPLY[@]}"' completion "$completion_file" "$work/lister" "$@" |
    sort | paste -sd ' '
}
sorted() { printf '%s\n' "$@" | sort | paste -sd ' '; }

# The placeholders of --help: a word to complete in each one's place and what must be offered.
# SOURCE, LOG and TARGET are files (a postgresql:// URL is typed out); DATE, TIME, PORT, MS and a
# slot (NAME=WHERE) have nothing to offer; --by's placeholder lists its words.
declare -A probe=([IMAGE]="$work/images/" [FILE]="$work/images/" [NAME]=tty [N]=1 [PORT]=80 [MS]=1
  [SOURCE]="$work/images/" [LOG]="$work/images/" [TARGET]="$work/images/" [DATE]=2026 [TIME]=1
  ["image|port|day|station|slot"]="" [NAME=WHERE]=left)
declare -A offer=(
  [IMAGE]="$work/images/a.bin $work/images/old"
  [FILE]="$work/images/a.bin $work/images/notes.txt $work/images/old"
  [NAME]="ttyS0 ttyUSB0"
  [N]=""
  [MS]=""
  [SOURCE]="$work/images/a.bin $work/images/notes.txt $work/images/old"
  [LOG]="$work/images/a.bin $work/images/notes.txt $work/images/old"
  [TARGET]="$work/images/a.bin $work/images/notes.txt $work/images/old"
  [DATE]=""
  [TIME]=""
  ["image|port|day|station|slot"]="day image port slot station"
  [PORT]=""
  [NAME=WHERE]=""
)

# What --help lists. An entry is a line indented by two spaces: its synopsis runs up to the two
# spaces before the description. "-h, --help" and "--port NAME" are options of every command;
# "station IMAGE [--count N] [--log FILE]" is a command, its operands and its own options; an
# option a command needs stands without brackets ("import LOG --db TARGET").
entry='^  ([^ ].*)$'
bracketed='\[(-[^] ]+)( ([^]]+))?\]'  # [--verify], [--count N]
commands=()
options=()
declare -A operands=() own=() value=()
while IFS= read -r line; do
  [[ $line =~ $entry ]] || continue
  synopsis=${BASH_REMATCH[1]%%  *}
  if [[ $synopsis == -* ]]; then
    IFS=, read -ra forms <<<"$synopsis"
    for form in "${forms[@]}"; do
      read -r name placeholder <<<"$form"
      options+=("$name")
      [ -z "$placeholder" ] || value[$name]=$placeholder
    done
  else
    read -r command rest <<<"$synopsis"
    commands+=("$command")
    while [[ $rest =~ $bracketed ]]; do
      own[$command]+=" ${BASH_REMATCH[1]}"
      [ -z "${BASH_REMATCH[3]}" ] || value[${BASH_REMATCH[1]}]=${BASH_REMATCH[3]}
      rest=${rest/"${BASH_REMATCH[0]}"/}
    done
    read -ra words <<<"$rest"
    operands[$command]=""
    for ((k = 0; k < ${#words[@]}; k++)); do
      if [[ ${words[k]} == -* ]]; then
        own[$command]+=" ${words[k]}"
        if ((k + 1 < ${#words[@]})) && [[ ${words[k + 1]} != -* ]]; then
          value[${words[k]}]=${words[k + 1]}
          ((k++))
        fi
      else
        operands[$command]+="${operands[$command]:+ }${words[k]}"
      fi
    done
  fi
done < <("$program" --help)
if [ ${#commands[@]} -eq 0 ] || [ ${#options[@]} -eq 0 ]; then
  echo "completion_test: no commands or options in $program --help" >&2
  exit 1
fi
# shellcheck disable=SC2068  # the operands of all commands, word by word
for placeholder in "${value[@]}" ${operands[@]}; do
  [ -n "${probe[$placeholder]+set}" ] ||
    fail "--help names $placeholder: this test does not know what it completes to"
done

# check_option OPTION WORD...: OPTION, after WORD... (a command, or nothing), takes the value
# --help gives it, or none.
check_option() {
  local option=$1 placeholder=${value[$1]:-}
  shift
  local what="${*:+$* }$option"
  if [ -z "$placeholder" ]; then
    expect "$what: no value, the options follow" "$(completion "$@" -)" \
      "$(completion "$@" "$option" -)"
  elif [ -n "${probe[$placeholder]+set}" ]; then
    expect "$what $placeholder" "${offer[$placeholder]}" \
      "$(completion "$@" "$option" "${probe[$placeholder]}")"
    expect "$what=$placeholder" "${offer[$placeholder]}" \
      "$(completion "$@" "$option" = "${probe[$placeholder]}")"
    expect "$what $placeholder: the value is no option" "" "$(completion "$@" "$option" -)"
  fi
}

expect "the commands" "$(sorted "${commands[@]}")" "$(completion "")"
expect "the options before a command" "$(sorted "${options[@]}")" "$(completion -)"
for option in "${options[@]}"; do
  check_option "$option"
done
expect "the command after options" "$(sorted "${commands[@]}")" \
  "$(completion --port ttyS0 --trace "")"
expect "after --, no options" "" "$(completion -- -)"

for command in "${commands[@]}"; do
  read -ra takes <<<"${own[$command]:-}"
  expect "$command: the options" "$(sorted "${options[@]}" "${takes[@]}")" \
    "$(completion "$command" -)"
  for option in "${takes[@]}"; do
    check_option "$option" "$command"
  done
  words=("$command")
  for placeholder in ${operands[$command]}; do
    [ -n "${probe[$placeholder]+set}" ] || continue
    expect "$command $placeholder" "${offer[$placeholder]}" \
      "$(completion "${words[@]}" "${probe[$placeholder]}")"
    words+=(operand)
  done
  expect "$command: nothing after its operands" "" "$(completion "${words[@]}" "")"
done

if [ "$failures" -ne 0 ]; then
  echo "completion_test: $failures failure(s)"
  exit 1
fi
echo "completion_test: all passed"
