#!/usr/bin/env bash
# Cross-builds the libraries the Windows programs link statically, SQLite, OpenSSL and libpq
# (PostgreSQL's client library, with TLS through that OpenSSL), with mingw-w64 from Debian's own
# source packages, at the versions pinned below, into BUILD/winlibs/ (a link to the machine's
# cache, see below):
#   prefix/include, prefix/lib    the headers and the static archives (no DLL, no import library)
#   prefix/licenses/*.txt         the libraries' licences, from their source trees
#   prefix/versions.txt           their upstream versions, "sqlite=3.40.1" and so on
#   logs/                         each step's output
# CMake takes the prefix as DBLOADER_WINLIBS (cmake/WindowsLibs.cmake); configure_windows in
# scripts/common.sh runs this script first. Once built, a second call does nothing: the cache
# counts as built only when its stamp holds the pinned versions, and the stamp is written last.
# The sources come through a temporary deb-src twin of the machine's deb entries (apt-get update
# and apt-get source run as root), removed at the end, on failure too.
# Usage: windows-libs.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

[ $# -eq 1 ] || { echo "usage: $0 BUILD" >&2; exit 2; }
mkdir -p "$1"
# BUILD/winlibs links to the machine's cache (DBLOADER_WINLIBS_CACHE, by default under
# ~/.cache), so that every clone and build folder on this machine shares one build of them.
shared=${DBLOADER_WINLIBS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dbloader/winlibs}
mkdir -p "$shared"
[ -e "$1/winlibs" ] || ln -s "$(realpath "$shared")" "$1/winlibs"
cache=$(realpath "$1/winlibs")

# The newer versions in bookworm-security (postgresql-15 15.20, openssl 3.0.22) are listed, but
# their tarballs answer 404 on the mirror: these are the ones that download. Raise recipe when
# the build below changes in a way that must not reuse an older cache.
pins=(sqlite3=3.40.1-2+deb12u2 postgresql-15=15.18-0+deb12u1 openssl=3.0.17-1~deb12u2)
key="recipe=1 ${pins[*]}"

# One build at a time per cache.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ "$(cat "$cache/stamp" 2>/dev/null)" = "$key" ]; then
  exit 0
fi

echo "== Windows libraries (${pins[*]}) into $cache"
total_start=$SECONDS
# Whatever is there is an unfinished or older build.
find "$cache" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
src=$cache/src work=$cache/work prefix=$cache/prefix logs=$cache/logs
mkdir -p "$src" "$work" "$prefix/include" "$prefix/lib" "$prefix/licenses" "$logs"

apt_install dpkg-dev make perl gcc tcl bison flex g++-mingw-w64-x86-64

host=x86_64-w64-mingw32
# The compiler of the programs (cmake/toolchain-mingw-w64-x86_64.cmake).
cc=$host-gcc-posix
jobs=2

# run LOG COMMAND...: runs COMMAND with its output in logs/LOG.log; on failure shows its end.
run() {
  local log=$logs/$1.log
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "failed: $* (the whole output: $log)" >&2
    return 1
  fi
}

# The sources: apt's deb-src twins of the machine's deb entries, same URIs, suites, components
# and keys, for as long as the download takes.
twins=/etc/apt/sources.list.d/dbloader-winlibs-src
remove_twins() { as_root rm -f "$twins.sources" "$twins.list"; }
trap remove_twins EXIT
trap 'exit 130' INT TERM
shopt -s nullglob
sources=(/etc/apt/sources.list.d/*.sources)
lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
shopt -u nullglob
if [ ${#sources[@]} -gt 0 ]; then
  # deb822 stanzas: each one whose Types has "deb", with Types "deb-src" and no comments.
  awk 'BEGIN { RS = "" }
    {
      n = split($0, line, "\n"); out = ""; deb = 0
      for (i = 1; i <= n; i++) {
        if (line[i] ~ /^#/) continue
        if (tolower(line[i]) ~ /^types:/) {
          if (line[i] ~ /[: \t]deb([ \t]|$)/) deb = 1
          line[i] = "Types: deb-src"
        }
        out = out line[i] "\n"
      }
      if (deb) printf "%s\n", out
    }' "${sources[@]}" | as_root tee "$twins.sources" >/dev/null
fi
for list in "${lists[@]}"; do
  [ ! -f "$list" ] || sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
done | as_root tee "$twins.list" >/dev/null
fetch_start=$SECONDS
run apt as_root apt-get update
(cd "$src" && run apt as_root apt-get source "${pins[@]}")
remove_twins
trap - EXIT INT TERM
echo "sources (apt-get update, apt-get source): $((SECONDS - fetch_start)) s"
[ "$(id -u)" -eq 0 ] || as_root chown -R "$(id -u):$(id -g)" "$src"

# source_tree PACKAGE: the folder apt-get source unpacked PACKAGE into.
source_tree() {
  local trees=("$src/$1"-[0-9]*/)
  if [ ${#trees[@]} -ne 1 ] || [ ! -d "${trees[0]}" ]; then
    echo "no single source tree of $1 in $src" >&2
    return 1
  fi
  printf '%s\n' "${trees[0]%/}"
}

# timed NAME FUNCTION: runs FUNCTION and says how long it took.
timed() {
  local start=$SECONDS
  "$2"
  echo "$1: $((SECONDS - start)) s"
}

# SQLite: Debian's tree has no amalgamation; a native configure makes it (with tclsh).
build_sqlite() (
  local tree
  tree=$(source_tree sqlite3)
  mkdir -p "$work/sqlite"
  cd "$work/sqlite"
  run sqlite "$tree/configure"
  run sqlite make sqlite3.c
  run sqlite "$cc" -O2 -c sqlite3.c -o sqlite3.o \
    -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -DSQLITE_OMIT_LOAD_EXTENSION
  run sqlite "$host-ar" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h "$prefix/include/"
  # SQLite is in the public domain: its licence is a blessing.
  cp "$tree/LICENSE.md" "$prefix/licenses/SQLite.txt"
)

# OpenSSL: static, without its tests and loadable modules; only the libraries and headers.
build_openssl() (
  local tree
  tree=$(source_tree openssl)
  mkdir -p "$work/openssl"
  cd "$work/openssl"
  run openssl env CC=gcc-posix "$tree/Configure" mingw64 --cross-compile-prefix=$host- \
    no-shared no-tests no-module --prefix="$prefix" --libdir=lib
  run openssl make -j$jobs build_libs
  run openssl make install_dev
  cp "$tree/LICENSE.txt" "$prefix/licenses/OpenSSL.txt"
)

# libpq: the Windows build of PostgreSQL makes libpq.dll and its import library, also named
# libpq.a. The static libpq.a is made here from the same objects (without the DLL's version
# resource), with the parts of src/port and src/common that libpq.dll links in; the import
# library stays in the build tree, where no linker looks for it.
build_libpq() (
  local tree
  tree=$(source_tree postgresql-15)
  mkdir -p "$work/postgresql"
  cd "$work/postgresql"
  run libpq env PKG_CONFIG=false CC="$cc" "$tree/configure" --host=$host --without-readline \
    --without-zlib --without-icu --with-ssl=openssl CPPFLAGS="-I$prefix/include" \
    LDFLAGS="-L$prefix/lib" LIBS="-lcrypt32 -lws2_32 -lgdi32"
  run libpq make -j$jobs -C src/interfaces/libpq
  local objects=()
  for object in src/interfaces/libpq/*.o; do
    [ "$(basename "$object")" = win32ver.o ] || objects+=("$object")
  done
  run libpq "$host-ar" rcs libpq-static.a "${objects[@]}"
  # libpq brings its own pthread calls for Windows (pthread-win32.c: pthread_mutex_lock and
  # others, on its own types), which collide with winpthreads, which the programs link for
  # std::thread: inside libpq.a they are renamed, pq_pthread_mutex_lock and so on.
  "$host-nm" -g --defined-only libpq-static.a |
    awk '$2 == "T" && $3 ~ /^pthread_/ { print $3, "pq_" $3 }' >pthread-names
  [ -s pthread-names ] || { echo "libpq defines no pthread calls of its own" >&2; return 1; }
  run libpq "$host-objcopy" --redefine-syms=pthread-names libpq-static.a "$prefix/lib/libpq.a"
  cp src/port/libpgport_shlib.a "$prefix/lib/libpgport.a"
  cp src/common/libpgcommon_shlib.a "$prefix/lib/libpgcommon.a"
  cp "$tree/src/interfaces/libpq/libpq-fe.h" "$tree/src/interfaces/libpq/libpq-events.h" \
    "$tree/src/include/postgres_ext.h" src/include/pg_config_ext.h "$prefix/include/"
  cp "$tree/COPYRIGHT" "$prefix/licenses/PostgreSQL.txt"
)

timed SQLite build_sqlite
timed OpenSSL build_openssl
timed libpq build_libpq

# The upstream versions, as the headers give them, for the programs to name.
# define FILE NAME: the string that FILE #defines as NAME.
define() { sed -En "s/^#[[:space:]]*define[[:space:]]+$2[[:space:]]+\"([^\"]*)\".*/\\1/p" "$1"; }
{
  echo "sqlite=$(define "$prefix/include/sqlite3.h" SQLITE_VERSION)"
  echo "libpq=$(define "$work/postgresql/src/include/pg_config.h" PG_VERSION)"
  echo "openssl=$(define "$prefix/include/openssl/opensslv.h" OPENSSL_FULL_VERSION_STR)"
} >"$prefix/versions.txt"
if grep -q '=$' "$prefix/versions.txt"; then
  echo "a version is missing: $(cat "$prefix/versions.txt")" >&2
  exit 1
fi

rm -rf "$src" "$work"
echo "$key" >"$cache/stamp"
echo "Windows libraries: $(tr '\n' ' ' <"$prefix/versions.txt")in $prefix, $((SECONDS - total_start)) s in all"
