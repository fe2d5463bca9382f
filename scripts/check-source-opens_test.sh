#!/usr/bin/env bash
# The table test of check-source-opens.sh: each line of code put alone in a file of a small tree,
# and whether the check names it. Then a call allowed in one file is still named in another.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{Common,engine/x/testing,mork,pst,app}
printf 'engine/x/Allowed.cpp\tfopen\tthe case of an allowed file\n' >"$tree/allowed.txt"

failures=0
# expected (named | passed)<TAB>file below the tree<TAB>the line
cases=(
  $'named\tengine/x/A.cpp\tFILE* f = std::fopen(path.c_str(), "rb");'
  $'named\tengine/x/A.cpp\tFILE* f = fopen(path, "r");'
  $'named\tengine/x/A.cpp\tstd::ifstream in(path, std::ios::binary);'
  $'named\tengine/x/A.cpp\tstd::fstream io{path};'
  $'named\tengine/x/A.cpp\tconst int fd = ::open(path.c_str(), O_RDONLY);'
  $'named\tengine/x/A.cpp\tconst int fd = open64(path, O_RDONLY);'
  $'named\tengine/x/A.cpp\treturn open(path, O_RDONLY);'
  $'named\tmork/A.cpp\tsqlite3_open_v2(uri, &db, flags, nullptr);'
  $'named\tpst/A.h\tsqlite3_open(path, &db);'
  $'named\tCommon/A.cpp\tconst int fd = ZTFileSystem::OpenPath(path, O_RDONLY);'
  $'named\tapp/A.cpp\tzip_source_t* s = zip_source_file_create(name, 0, 0, nullptr);'
  $'passed\tengine/x/A.cpp\theap->open(signature);'
  $'passed\tengine/x/A.cpp\tdialog.open();'
  $'passed\tengine/x/A.cpp\tvoid heap_impl::open(uint8_t client_signature) {'
  $'passed\tengine/x/A.h\t  void open(uint8_t client_signature);'
  $'passed\tengine/x/A.cpp\tOpenElements open(maxNesting);'
  $'passed\tengine/x/A.cpp\t// std::fopen is not used here'
  $'passed\tengine/x/A.cpp\t * fopen(path) in a block comment'
  $'passed\tengine/x/A.cpp\tthrow io_error("fopen", path, errno);'
  $'passed\tengine/x/A.cpp\tconst int fd = within.OpenFileInside(path);'
  $'passed\tengine/x/A.cpp\tconst int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW);'
  $'passed\tengine/x/A.cpp\tFILE* f = ::fdopen(fd, "rb");'
  $'passed\tengine/x/A_test.cpp\tFILE* f = std::fopen(path.c_str(), "rb");'
  $'passed\tengine/x/A_fuzz.cpp\tstd::ifstream in(path);'
  $'passed\tengine/x/testing/Helper.h\tstd::ifstream in(path);'
  $'passed\tengine/x/Allowed.cpp\tFILE* f = std::fopen(path.c_str(), "rb");'
  $'named\tengine/x/Allowed.cpp\tstd::ifstream in(path);'
  $'named\tengine/x/Other.cpp\tFILE* f = std::fopen(path.c_str(), "rb");'
)
for entry in "${cases[@]}"; do
  IFS=$'\t' read -r expected file line <<<"$entry"
  find "$tree" -type f ! -name allowed.txt -delete
  printf '%s\n' "$line" >"$tree/$file"
  output=$(bash "$here/check-source-opens.sh" --root "$tree" --allowed "$tree/allowed.txt")
  status=$?
  got=passed
  ((status != 0)) && got=named
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file: '$line': expected $expected, got $got ($output)"
    failures=$((failures + 1))
  elif [[ $got == named && $output != "$file:1: "* ]]; then
    echo "FAIL: $file: '$line': named as '$output'"
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} cases, $failures failed"
((failures == 0))
