#!/usr/bin/env bash
# House rule: a source file is read through one door, ZTFileSystem::ContainedFolder::OpenFileInside
# (or ZTFileSystem::OpenRegularFile for the file the user chose itself): a descriptor opened below
# the folder opened at load, never waiting, regular files only, and handed down as a descriptor.
# No other code opens a path by name: fopen, std::ifstream/std::fstream, ::open/open64, OpenPath,
# sqlite3_open* and zip_source_file_create are allowed only in the files listed in
# scripts/source-opens-allowed.txt, each with the calls it may make and why (the door itself, and
# the files this program writes). Tests, fuzz targets, test support (testing/) and benchmarks are
# not looked at.
#
# usage: check-source-opens.sh [--root DIR] [--allowed FILE]
# Prints each call found outside the allowed places as "file:line: call: text" and exits 1; exits 0
# when there is none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
allowed="$here/source-opens-allowed.txt"
while (($# > 0)); do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --allowed) allowed=$2; shift 2 ;;
    *) echo "usage: $0 [--root DIR] [--allowed FILE]" >&2; exit 2 ;;
  esac
done

# name<TAB>extended regular expression of a call that opens a path by name<TAB>one of what looks
# like it and is none (optional). A call through an object (".open(", "->open("), a member defined
# as "Class::open(", and a function or variable declared with the name, are none.
calls=(
  $'fopen\t(^|[^_[:alnum:]])fopen(64)?[[:space:]]*\\('
  $'ifstream\t(^|[^_[:alnum:]])(std::)?(i?f)stream[[:space:]]+[_[:alnum:]]+[[:space:]]*[({]'
  $'open\t(^|[^.>:_[:alnum:]])(::)?open(64)?[[:space:]]*\\(\t(^|[^_[:alnum:]])(void|int|bool|auto|[A-Z][_[:alnum:]]*)[[:space:]&*]+open(64)?[[:space:]]*\\('
  $'OpenPath\t(^|[^_[:alnum:]])OpenPath(At)?[[:space:]]*\\('
  $'sqlite3_open\t(^|[^_[:alnum:]])sqlite3_open(_v2|16)?[[:space:]]*\\('
  $'zip_source_file_create\t(^|[^_[:alnum:]])zip_source_file_create[[:space:]]*\\('
)

# The calls allowed in a file: "file<TAB>name,name" lines (comments and empty lines skipped).
declare -A allowedCalls=()
while IFS=$'\t' read -r file names _; do
  [[ -z $file || $file == \#* ]] && continue
  allowedCalls[$file]=",$names,"
done <"$allowed"

# The files looked at, NUL-separated.
files=()
while IFS= read -r -d '' path; do files+=("$path"); done < <(find "$root/Common" "$root/engine" "$root/mork" \
  "$root/pst" "$root/app" \( -name testing -o -name fuzz \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' ! -name '*_fuzz.cpp' -print0 2>/dev/null | sort -z)

# One grep a call over every file (a grep a file and call took minutes on a busy machine); its
# lines are then checked one by one.
found=0
for entry in "${calls[@]}"; do
  IFS=$'\t' read -r name pattern unless <<<"$entry"
  while IFS= read -r hit; do
    path=${hit%%:*}
    rest=${hit#*:}
    file=${path#"$root"/}
    [[ ${allowedCalls[$file]:-} == *",$name,"* ]] && continue
    line=${rest%%:*}
    text=${rest#*:}
    # Comments are no calls: the text from "//" on, and lines of block comments, are left out.
    code=${text%%//*}
    [[ $code =~ ^[[:space:]]*\* ]] && continue
    if [[ $code =~ $pattern ]] && ! [[ -n $unless && $code =~ $unless ]]; then
      echo "$file:$line: $name: opens a path by name outside the one door: ${text#"${text%%[![:space:]]*}"}"
      found=1
    fi
  done < <(((${#files[@]} > 0)) && grep -nHE "$pattern" "${files[@]}" || true)
done
exit $found
