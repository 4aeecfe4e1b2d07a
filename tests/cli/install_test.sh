#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and uses it as an outside project would: the
# header layout and programs are there, a small C program builds once through the CMake package
# (find_package(Quelvar) -> Quelvar::quelvar) and once through pkg-config (shared, and static with
# --static), and each build runs against the installed stand-in broker. The installed quelvar
# command runs from the prefix without any library path set.
#
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
consumer=${2:?usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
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

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || die "cmake --install: $(cat "$tmp/install.log")"

for f in include/quelvar/QuelvarAccess.h include/quelvar/QuelvarAccessUnparsed.h \
  include/quelvar/QuelvarConnectionUnparsed.h include/quelvar/util/helper.h \
  include/quelvar/util/queue/QueueInterface.h include/quelvar/socket/quelvarSocket.h \
  bin/quelvar bin/quelvar-broker; do
  [ -e "$prefix/$f" ] || die "$f is not installed"
done
pc=$(find "$prefix" -name quelvar.pc | head -1)
[ -n "$pc" ] || die "quelvar.pc is not installed"
config=$(find "$prefix" -name QuelvarConfig.cmake | head -1)
[ -n "$config" ] || die "QuelvarConfig.cmake is not installed"
static=$(find "$prefix" -name libquelvar.a | head -1)
[ -n "$static" ] || die "libquelvar.a is not installed"
find "$prefix" -name 'libquelvar.so*' | grep -q . || die "libquelvar.so is not installed"

"$prefix/bin/quelvar-broker" --port 0 --quiet >"$tmp/broker.out" 2>&1 &
broker_pid=$!
for _ in $(seq 200); do
  grep -q '^quelvar-broker listening on ' "$tmp/broker.out" && break
  sleep 0.05
done
port=$(sed -n 's/^quelvar-broker listening on .*:\([0-9][0-9]*\)$/\1/p' "$tmp/broker.out")
[ -n "$port" ] || die "the installed quelvar-broker did not start: $(cat "$tmp/broker.out")"
settings=(-dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port "$port")

run() {
  local what=$1
  shift
  local out
  out=$("$@" 2>&1) || die "$what: $out"
  echo "$what: $out"
}

# The installed command finds its library through its run path.
run "installed quelvar ping" "$prefix/bin/quelvar" ping "${settings[@]}"

# CMake package.
cmake -S "$consumer" -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/cmake.log" 2>&1 ||
  die "configuring with find_package(Quelvar): $(cat "$tmp/cmake.log")"
cmake --build "$tmp/cmake-build" >>"$tmp/cmake.log" 2>&1 || die "building with Quelvar::quelvar: $(cat "$tmp/cmake.log")"
run "find_package(Quelvar)" "$tmp/cmake-build/consumer" "${settings[@]}"

# pkg-config, shared library; the run path comes from the .pc file's libdir.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
cc=${CC:-cc}
libdir=$(pkg-config --variable=libdir quelvar)
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic "$consumer/consumer.c" -o "$tmp/pc-consumer" \
  $(pkg-config --cflags --libs quelvar) -Wl,-rpath,"$libdir" || die "building with pkg-config"
run "pkg-config quelvar" "$tmp/pc-consumer" "${settings[@]}"

# pkg-config --static: the archive alone, with the private libraries it needs.
static_libs=$(pkg-config --static --libs-only-l quelvar | sed 's/-lquelvar//')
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
print("%s from %s" % (quelvar.version(), path))
'
for mode in plain editable; do
  venv="$tmp/venv-$mode"
  "$py" -m venv --system-site-packages "$venv" || die "python3 -m venv --system-site-packages"
  editable=()
  [ "$mode" = editable ] && editable=(-e)
  QUELVAR_BUILD_DIR="$build" "$venv/bin/pip" install --quiet --no-index --no-build-isolation "${editable[@]}" \
    "$root/bindings/python" >"$tmp/pip-$mode.log" 2>&1 || die "pip install ($mode): $(cat "$tmp/pip-$mode.log")"
  # From an empty folder, with nothing pointing at the library or the build tree.
  run "python package ($mode)" env -u QUELVAR_LIBRARY -u QUELVAR_BUILD_DIR -C "$tmp" \
    "$venv/bin/python" -c "$probe" "$prefix" 127.0.0.1 "$port" "$mode"
done
echo "install test passed"
