#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a temporary prefix and uses it as an outside project would:
# - the header layout, the quelvar command and its man page are there; the stand-in broker is not
#   (it is installed only with -DQUELVAR_INSTALL_BROKER=ON);
# - every installed header compiles on its own as <quelvar/...> with PREFIX/include alone on the
#   path, as C99 (the C++ layer as C++17), with an application folder holding its own util/ and
#   socket/ headers ahead of it on the path; the consumer compiles in the older style too;
# - a small C program builds through the CMake package with neither pkg-config nor SQLite to be
#   found (Quelvar::quelvar), statically through the CMake package (Quelvar::quelvar_static, SQLite
#   found by CMake's FindSQLite3), and through pkg-config (shared, and static with --static), and
#   each build runs against the stand-in broker;
# - the installed quelvar command runs from the prefix without any library path set;
# - the Python package installs offline into fresh virtual environments and finds the installed
#   library by itself.
#
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
consumer=${2:?usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
build=$(cd "$build" && pwd)
tmp=$(mktemp -d)
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
die() {
  echo "FAIL: $*"
  exit 1
}
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
cc=${CC:-cc}
cxx=${CXX:-c++}

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || die "cmake --install: $(cat "$tmp/install.log")"

for f in include/quelvar/QuelvarAccess.h include/quelvar/QuelvarAccessUnparsed.h \
  include/quelvar/QuelvarConnectionUnparsed.h include/quelvar/util/helper.h include/quelvar/quelvarVersion.h \
  include/quelvar/util/queue/QueueInterface.h include/quelvar/socket/quelvarSocket.h bin/quelvar; do
  [ -e "$prefix/$f" ] || die "$f is not installed"
done
[ ! -e "$prefix/bin/quelvar-broker" ] || die "the stand-in broker is installed without QUELVAR_INSTALL_BROKER"
internal=$(find "$prefix/include" -name '*Internal.h' -o -path '*/engine/*' | head -3)
[ -z "$internal" ] || die "internal headers are installed: $internal"
pc=$(find "$prefix" -name quelvar.pc | head -1)
[ -n "$pc" ] || die "quelvar.pc is not installed"
config=$(find "$prefix" -name QuelvarConfig.cmake | head -1)
[ -n "$config" ] || die "QuelvarConfig.cmake is not installed"
static=$(find "$prefix" -name libquelvar.a | head -1)
[ -n "$static" ] || die "libquelvar.a is not installed"
find "$prefix" -name 'libquelvar.so*' | grep -q . || die "libquelvar.so is not installed"
grep -q '^Requires.private: sqlite3 openssl$' "$pc" || die "quelvar.pc lacks Requires.private: sqlite3 openssl"

# An application's own util/ and socket/ headers, ahead of the library's on the include path: the
# library's headers must never pick them up.
decoy="$tmp/decoy"
mkdir -p "$decoy/util/queue" "$decoy/socket"
for h in util/basicDefs.h util/helper.h util/msgUtil.h util/Properties.h util/Timeout.h util/queue/QueueInterface.h \
  socket/quelvarSocket.h socket/quelvarZlib.h; do
  echo "#error \"the application's own $h was included by a library header\"" >"$decoy/$h"
done

# Each installed header on its own, as <quelvar/...>.
count=0
while IFS= read -r header; do
  rel=${header#"$prefix/include/"}
  case "$rel" in
  *.hpp)
    printf '#include <%s>\nint main() { return 0; }\n' "$rel" >"$tmp/one.cpp"
    "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -iquote "$decoy" -I "$decoy" -I "$prefix/include" "$tmp/one.cpp" ||
      die "<$rel> does not compile as C++17 with -I PREFIX/include"
    ;;
  quelvar/adapters/libuv.h | quelvar/adapters/libevent.h)
    # An event loop's own headers need the POSIX names in strict C99, as in every program that
    # uses that loop; without the loop's package there is nothing to check.
    printf '#include <%s>\nint main(void) { return 0; }\n' "$rel" >"$tmp/one.c"
    if "$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -E -I "$prefix/include" "$tmp/one.c" >/dev/null 2>&1; then
      "$cc" -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -pedantic -fsyntax-only -iquote "$decoy" \
        -I "$decoy" -I "$prefix/include" "$tmp/one.c" || die "<$rel> does not compile as C99 with -I PREFIX/include"
    fi
    ;;
  *)
    printf '#include <%s>\nint main(void) { return 0; }\n' "$rel" >"$tmp/one.c"
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -iquote "$decoy" -I "$decoy" -I "$prefix/include" "$tmp/one.c" ||
      die "<$rel> does not compile as C99 with -I PREFIX/include"
    ;;
  esac
  count=$((count + 1))
done < <(find "$prefix/include/quelvar" -name '*.h' -o -name '*.hpp' | sort)
echo "headers: $count compile alone as <quelvar/...> with -I PREFIX/include, ahead of them a decoy util/basicDefs.h"

# The consumer in both include styles, with the decoy folder ahead on the path.
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -c "$consumer/consumer.c" -o "$tmp/new.o" \
  -I "$decoy" -I "$prefix/include" || die "consumer with #include <quelvar/...> and -I PREFIX/include"
# In the older style the consumer's own include lines name util/... and socket/... files, so only
# a decoy of a file it does not name itself may stand ahead of the library: util/basicDefs.h.
mkdir -p "$tmp/decoy-old/util"
cp "$decoy/util/basicDefs.h" "$tmp/decoy-old/util/"
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -c "$consumer/consumer.c" -o "$tmp/old.o" -DCONSUMER_OLD_INCLUDES \
  -I "$tmp/decoy-old" -I "$prefix/include/quelvar" || die "consumer with #include \"QuelvarAccess.h\" and -I PREFIX/include/quelvar"
echo "consumer: compiles with <quelvar/QuelvarAccess.h> and with \"QuelvarAccess.h\""

"$build/tools/broker/quelvar-broker" --port 0 --quiet >"$tmp/broker.out" 2>&1 &
broker_pid=$!
for _ in $(seq 200); do
  grep -q '^quelvar-broker listening on ' "$tmp/broker.out" && break
  sleep 0.05
done
port=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$tmp/broker.out")
[ -n "$port" ] || die "the stand-in broker did not start: $(cat "$tmp/broker.out")"
settings=(-dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port "$port")

# Sets state to whether the broker still runs (in this shell: wait needs its parent).
broker_state() {
  local status=0
  if kill -0 "$broker_pid" 2>/dev/null; then
    state="the broker on port $port is running"
  else
    wait "$broker_pid" || status=$?
    state="the broker on port $port ended with status $status: $(cat "$tmp/broker.out")"
  fi
}

run() {
  local what=$1
  shift
  local out state
  # A refused connection here has meant the broker was gone: say so, with what it printed.
  out=$("$@" 2>&1) || {
    broker_state
    die "$what: $out ($state)"
  }
  echo "$what: $out"
}

# The installed command finds its library through its run path.
run "installed quelvar ping" "$prefix/bin/quelvar" ping "${settings[@]}"

# One version everywhere: the header, the library, the .pc file, both programs.
version=$(sed -n 's/^#define QUELVAR_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/quelvar/quelvarVersion.h")
[ -n "$version" ] || die "quelvarVersion.h has no QUELVAR_VERSION_STRING"
for program in "$prefix/bin/quelvar" "$build/tools/broker/quelvar-broker"; do
  out=$("$program" --version 2>&1) || die "$program --version: $out"
  case "$out" in *" $version"*) ;; *) die "$program --version says '$out', the header $version" ;; esac
done
echo "version: $version in quelvarVersion.h, quelvar --version and quelvar-broker --version"
if [ -d "$prefix/share/man/man1" ]; then
  [ -e "$prefix/share/man/man1/quelvar.1" ] || die "the man page quelvar(1) is not installed"
fi

# CMake package, shared library: nothing but CMake is needed (no pkg-config, no SQLite headers).
cmake -S "$consumer" -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON >"$tmp/cmake.log" 2>&1 ||
  die "configuring with find_package(Quelvar): $(cat "$tmp/cmake.log")"
cmake --build "$tmp/cmake-build" >>"$tmp/cmake.log" 2>&1 || die "building with Quelvar::quelvar: $(cat "$tmp/cmake.log")"
run "find_package(Quelvar), no pkg-config" "$tmp/cmake-build/consumer" "${settings[@]}"

# CMake package, static library: SQLite through FindSQLite3, still no pkg-config.
cmake -S "$consumer" -B "$tmp/cmake-static" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_STATIC=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >"$tmp/cmake-static.log" 2>&1 ||
  die "configuring with Quelvar::quelvar_static: $(cat "$tmp/cmake-static.log")"
cmake --build "$tmp/cmake-static" >>"$tmp/cmake-static.log" 2>&1 ||
  die "building with Quelvar::quelvar_static: $(cat "$tmp/cmake-static.log")"
if ldd "$tmp/cmake-static/consumer" | grep -q libquelvar; then die "Quelvar::quelvar_static links libquelvar.so"; fi
run "find_package(Quelvar), Quelvar::quelvar_static" "$tmp/cmake-static/consumer" "${settings[@]}"

# pkg-config, shared library; the run path comes from the .pc file's libdir.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir quelvar)
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic "$consumer/consumer.c" -o "$tmp/pc-consumer" \
  $(pkg-config --cflags --libs quelvar) -Wl,-rpath,"$libdir" || die "building with pkg-config"
run "pkg-config quelvar" "$tmp/pc-consumer" "${settings[@]}"
[ "$(pkg-config --modversion quelvar)" = "$(sed -n 's/^#define QUELVAR_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/quelvar/quelvarVersion.h")" ] ||
  die "quelvar.pc and quelvarVersion.h name different versions"

# pkg-config --static: the archive alone, with the private libraries it needs (SQLite and
# OpenSSL through Requires.private).
static_libs=$(pkg-config --static --libs-only-l quelvar | sed 's/-lquelvar//')
for lib in -lsqlite3 -lssl -lcrypto; do
  case " $static_libs " in *" $lib "*) ;; *) die "pkg-config --static --libs quelvar lacks $lib: $static_libs" ;; esac
done
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror "$consumer/consumer.c" -o "$tmp/pc-static-consumer" \
  $(pkg-config --cflags quelvar) "$static" $static_libs || die "building with pkg-config --static"
if ldd "$tmp/pc-static-consumer" | grep -q libquelvar; then die "the static build links libquelvar.so"; fi
run "pkg-config --static quelvar" "$tmp/pc-static-consumer" "${settings[@]}"

# The Python package, installed offline (the interpreter's own setuptools, no package index) into
# fresh virtual environments, plainly and in editable mode. With no library path given, import
# finds the library of the install above, recorded there by cmake --install.
root=$(cd "$(dirname "$0")/../.." && pwd)
py=""
for candidate in ${QUELVAR_PYTHON:-} /usr/bin/python3 python3; do
  if "$candidate" -c 'import venv, setuptools' 2>/dev/null; then
    py=$candidate
    break
  fi
done
[ -n "$py" ] || die "no python3 with venv and setuptools"
probe='
import os, sys, quelvar
prefix, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
quelvar.load_library()
path = quelvar.library_path()
assert path.startswith(os.path.realpath(prefix) + os.sep), "loaded %s, not the library below %s" % (path, prefix)
with quelvar.Client(host=host, port=port, settings={"logLevel": "ERROR"}) as c:
    c.connect("<qos><session name=%s/></qos>" % repr("python-" + sys.argv[4]))
    c.publish("python.installed", b"from the installed package")
    assert c.get("python.installed")[0].content == b"from the installed package"
from importlib.metadata import version as dist_version
assert quelvar.__version__ == dist_version("quelvar") and quelvar.version().startswith(quelvar.__version__), (quelvar.version(), quelvar.__version__)
print("%s from %s" % (quelvar.version(), path))
'
for mode in plain editable; do
  venv="$tmp/venv-$mode"
  "$py" -m venv --system-site-packages "$venv" || die "python3 -m venv --system-site-packages"
  editable=()
  [ "$mode" = editable ] && editable=(-e)
  PIP_DISABLE_PIP_VERSION_CHECK=1 QUELVAR_BUILD_DIR="$build" "$venv/bin/pip" install --quiet --no-index --no-build-isolation "${editable[@]}" \
    "$root/bindings/python" >"$tmp/pip-$mode.log" 2>&1 || die "pip install ($mode): $(cat "$tmp/pip-$mode.log")"
  # From an empty folder, with nothing pointing at the library or the build tree.
  run "python package ($mode)" env -u QUELVAR_LIBRARY -u QUELVAR_BUILD_DIR -C "$tmp" \
    "$venv/bin/python" -c "$probe" "$prefix" 127.0.0.1 "$port" "$mode"
done
echo "install test passed"
