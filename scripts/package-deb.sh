#!/usr/bin/env bash
# Builds the Debian package build-deb/dbloader_VERSION_ARCH.deb: the three programs, the desktop
# entry and icons, manual pages made from the programs' --help, bash completion for
# dbloader-cli, the README and the copyright. VERSION is the project version of CMakeLists.txt;
# the dependencies are computed from the binaries (dpkg-shlibdeps).
#   bash scripts/package-deb.sh            build the package (its path is the last line)
#   bash scripts/package-deb.sh --install  build it, then install it with what it depends on
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_after=""
case "${1:-}" in
  "") ;;
  --install) install_after=1 ;;
  *) echo "usage: package-deb.sh [--install]" >&2; exit 2 ;;
esac
bash scripts/deps.sh

# The version has one home: project(dbloader VERSION ...) in CMakeLists.txt.
version=$(tr '\n' ' ' <CMakeLists.txt |
  sed -n 's/.*project( *dbloader[^)]*VERSION *\([0-9][0-9.]*\).*/\1/p')
[ -n "$version" ] || { echo "package-deb: no project version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
build=build-deb
# The staging tree where dpkg-shlibdeps expects a package's files: debian/PACKAGE beside a
# debian/control.
root=$build/debian/dbloader
deb=$build/dbloader_${version}_${arch}.deb
programs=(dbloader dbloader-cli dbloader-sim)

# Dates in the package (manual pages, changelog) are the last commit's, so a rebuild of the
# same tree gives the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
# The maintainer: DEBFULLNAME/DEBEMAIL as Debian's tools take them, else the tree's first author.
if [ -n "${DEBEMAIL:-}" ]; then
  maintainer="${DEBFULLNAME:-dbloader maintainers} <$DEBEMAIL>"
else
  maintainer=$(git log --reverse --format='%an <%ae>' 2>/dev/null | head -n 1 || true)
  maintainer=${maintainer:-dbloader maintainers <maintainers@dbloader.invalid>}
fi

# Debian's hardening flags (fortify, stack protector, relro, now, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDBLOADER_TESTS=OFF \
  -DDBLOADER_BENCH=OFF -DDBLOADER_GUI=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"

umask 022
rm -rf "$root"
share=$root/usr/share
doc=$share/doc/dbloader
for p in "${programs[@]}"; do
  install -D -m 755 "$build/bin/$p" "$root/usr/bin/$p"
  # As dh_strip does: no debugging symbols, comments or notes in the shipped program.
  strip --remove-section=.comment --remove-section=.note "$root/usr/bin/$p"
done
install -D -m 644 res/dbloader.desktop "$share/applications/dbloader.desktop"
install -D -m 644 res/icon16.png "$share/icons/hicolor/16x16/apps/dbloader.png"
install -D -m 644 res/icon32.png "$share/icons/hicolor/32x32/apps/dbloader.png"
install -D -m 644 res/dbloader.png "$share/icons/hicolor/128x128/apps/dbloader.png"
install -D -m 644 packaging/bash-completion/dbloader-cli \
  "$share/bash-completion/completions/dbloader-cli"

# Manual pages from each program's --help (the dialog prints its help without a display),
# with the sections of packaging/man/ added.
mkdir -p "$share/man/man1"
for p in "${programs[@]}"; do
  QT_QPA_PLATFORM=offscreen help2man --no-info --version-string="$version" \
    --include="packaging/man/$p.h2m" --output="$share/man/man1/$p.1" "$root/usr/bin/$p"
  gzip -9n "$share/man/man1/$p.1"
done

install -d -m 755 "$doc"
install -m 644 packaging/copyright "$doc/copyright"
gzip -9n -c README.md >"$doc/README.md.gz"
gzip -9n -c sim/README.md >"$doc/README.sim.md.gz"
{
  echo "dbloader ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the dbloader source tree."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"  # a native package's changelog

# What the programs need, from their dynamic sections and the libraries' shlibs/symbols files.
# dpkg-shlibdeps knows the package's tree by its DEBIAN folder.
mkdir -p "$root/DEBIAN"
printf 'Source: dbloader\n\nPackage: dbloader\nArchitecture: any\n' >"$build/debian/control"
binaries=()
for p in "${programs[@]}"; do binaries+=("-edebian/dbloader/usr/bin/$p"); done
depends=$(cd "$build" && dpkg-shlibdeps -O "${binaries[@]}" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
cat >"$root/DEBIAN/control" <<EOF
Package: dbloader
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: electronics
Priority: optional
Description: write a DB image into a device on a serial port
 dbloader writes a DB image (a .bin file) into a device attached to a serial
 port and reads back the version stamp of the image the device holds. It finds
 the device by itself, listening on each serial port for the device's beacon.
 .
 The package holds the dialog (dbloader), the same conversations for a
 terminal or a script (dbloader-cli, with bash completion), and a simulated
 device on a pseudo-terminal (dbloader-sim) for work without hardware.
EOF
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
if [ -n "$install_after" ]; then
  # apt-get brings in what the package depends on; dpkg -i alone would not.
  apt_get install "./$deb"
fi
echo "$deb"
