#!/bin/sh
# The Python module of a shared build, installed to a prefix of its own: it finds
# the libvork.so.N installed with it through its RUNPATH, relative to itself
# ($ORIGIN), with no LD_LIBRARY_PATH, and still does once the prefix is moved.
# The shared build tree is kept between runs, so only a change rebuilds.
#   installed_shared_test.sh SOURCE_DIR PYTHON GENERATOR WORK_DIR
set -eu
source_dir=$1 python=$2 generator=$3 work=$4
build=$work/build prefix=$work/prefix moved=$work/moved

rm -rf "$prefix" "$moved"
mkdir -p "$work"
log=$work/build.log
{
    cmake -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_SHARED_LIBS=ON -DVORK_PYTHON=ON -DVORK_PYTHON_EXECUTABLE="$python" \
        -DVORK_BENCHMARKS=OFF -DVORK_GDK_PIXBUF=OFF -DVORK_VIPS=OFF -DVORK_QT5=OFF -DVORK_QT6=OFF \
        -DVORK_OCR=OFF &&
    cmake --build "$build" --parallel 4 --target vork vork_python &&
    cmake --install "$build" --component library --prefix "$prefix" &&
    cmake --install "$build" --component python --prefix "$prefix"
} >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

module=$(find "$prefix" -name '_vork.*.so')
[ -n "$module" ] || { echo "no module installed in $prefix" >&2; exit 1; }
runpath=$(readelf -d "$module" | grep -E 'RUNPATH|RPATH' || true)
case $runpath in
    *'[$ORIGIN/'*) ;;
    *) echo "the installed module has no RUNPATH relative to itself: '$runpath'" >&2; exit 1 ;;
esac

check='import sys, vork
assert vork._vork.__file__.startswith(sys.argv[1]), vork._vork.__file__
assert vork.decode(vork.encode([[True, False]])).verdict == "complete"
print(vork.__version__)'
run_installed() {  # the prefix's package, from elsewhere, with no library path of ours
    site=$(dirname "$(dirname "$(find "$1" -name '_vork.*.so')")")
    (cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
        "$python" -c "$check" "$1")
}
run_installed "$prefix" >/dev/null
ldd "$module" | grep -q "libvork\.so\.[0-9]* => $prefix/lib" ||
    { echo "the installed module does not load the prefix's libvork.so:" >&2; ldd "$module" >&2; exit 1; }
mv "$prefix" "$moved"
run_installed "$moved" >/dev/null
echo "the installed module finds its libvork.so from its prefix, moved or not"
