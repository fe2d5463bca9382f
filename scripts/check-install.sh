#!/usr/bin/env bash
# Checks the application as a Linux desktop installs it, from a build folder (build/sanitize
# unless one is named): `cmake --install` into a temporary prefix lays out the program, its
# documents, desktop entry, icon and AppStream description; the desktop entry and the description
# validate; the installed program starts offscreen and finds its help in the installed data
# folder (taken away, the program names the place it looked); `cpack` makes the Debian package,
# whose fields and contents are listed. Nothing is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/sanitize}
name=mail-converter
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-install.sh: $*" >&2
  exit 1
}

prefix=$(realpath "$work")/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
data=$prefix/share/$name
help="$data/Mail Converter Help.pdf"
for installed in "bin/$name" "share/applications/$name.desktop" "share/icons/hicolor/scalable/apps/$name.svg" \
  "share/$name/Mail Converter Help.pdf" "share/$name/Database Guide.pdf"; do
  [[ -s $prefix/$installed ]] || fail "$installed was not installed"
done
[[ -x $prefix/bin/$name ]] || fail "bin/$name is not a program"
# libcurl (with the TLS, Kerberos and LDAP libraries it brings) is opened when the network is first
# used: linked, every start of the program would pay for loading it.
! readelf -d "$prefix/bin/$name" | grep -q 'NEEDED.*libcurl' || fail "bin/$name loads libcurl when it starts"
# libzip (with libcrypto and libbz2) is opened when a folder is first packed into an archive,
# libxml2 and libxslt when a page first needs the stylesheet.
for later in libzip libxml2 libxslt; do
  ! readelf -d "$prefix/bin/$name" | grep -q "NEEDED.*$later" || fail "bin/$name loads $later when it starts"
done
shopt -s nullglob
metainfo=("$prefix"/share/metainfo/*.metainfo.xml)
shopt -u nullglob
((${#metainfo[@]} == 1)) || fail "no AppStream description was installed"
echo "Installed into $prefix:"
(cd "$prefix" && find . -type f | sort)

desktop-file-validate "$prefix/share/applications/$name.desktop" || fail "the desktop entry does not validate"
# --no-net: the description's format is checked whole; only its links are not followed.
appstreamcli validate --no-net "${metainfo[0]}" || fail "the AppStream description does not validate"

# Runs the installed program offscreen, in a home of its own, for a few seconds: it must still be
# running then (status 124 from timeout), its window waiting for the user.
start() {
  local home=$work/home status=0
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home \
    QT_QPA_PLATFORM=offscreen timeout 10 "$prefix/bin/$name" >"$work/started.log" 2>&1 || status=$?
  if ((status != 124)); then
    cat "$work/started.log" >&2
    fail "the installed program ended with status $status instead of running"
  fi
}
start
if grep -q "help document is missing" "$work/started.log"; then
  cat "$work/started.log" >&2
  fail "the installed program does not find its help"
fi
mv "$help" "$work/help.pdf"
start
grep -qF "the help document is missing: $help" "$work/started.log" ||
  fail "without its help, the installed program does not name $help"
mv "$work/help.pdf" "$help"
echo "The installed program starts offscreen and finds its help in $data."

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" ||
  { cat "$work/cpack.log" >&2; fail "cpack could not make the Debian package"; }
shopt -s nullglob
packages=("$work"/package/${name}_*.deb)
shopt -u nullglob
((${#packages[@]} == 1)) || fail "cpack made no ${name}_*.deb"
echo "Debian package $(basename "${packages[0]}"):"
dpkg-deb --field "${packages[0]}" Package Version Architecture Depends Recommends
dpkg-deb --contents "${packages[0]}" >"$work/contents"
cat "$work/contents"
depends=$(dpkg-deb --field "${packages[0]}" Depends)
for needed in libqt6widgets6 libgmime-3.0 libcurl4 libzip4 libxml2 libxslt1.1; do
  [[ $depends == *"$needed"* ]] || fail "the package does not depend on $needed"
done
for packaged in "usr/bin/$name" "usr/share/applications/$name.desktop" "usr/share/$name/Mail Converter Help.pdf"; do
  grep -qF " ./$packaged" "$work/contents" || fail "the package lacks /$packaged"
done
echo "check-install.sh: everything checked is in place"
