#!/bin/sh
# The package as Python users install it, offline: pip install ./python into a
# fresh venv (with Debian's NumPy and setuptools seen through
# --system-site-packages), then the wheel python3 -m build makes. Both reuse the
# library already built (VORK_BUILD_DIR), so the test takes seconds.
#   install_test.sh SOURCE_DIR BUILD_DIR PYTHON VERSION WORK_DIR
set -eu
source_dir=$1 build_dir=$2 python=$3 version=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
cd "$work"  # away from the source, so that import vork finds the installed package
"$python" -m venv --system-site-packages venv
# No index, no machine-wide wheel folder: only what is on this machine.
unset PIP_FIND_LINKS PIP_INDEX_URL PIP_EXTRA_INDEX_URL
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 VORK_BUILD_DIR="$build_dir"

venv/bin/python -m pip install --quiet --no-build-isolation "$source_dir/python"
check='import os, sys, importlib.metadata as m, vork
assert vork.__file__.startswith(sys.prefix), vork.__file__
folder = os.path.dirname(vork.__file__)
assert os.path.exists(os.path.join(folder, "py.typed")) and os.path.exists(os.path.join(folder, "__init__.pyi"))
assert vork.decode(vork.encode([[True, False]])).verdict == "complete"
print(vork.__version__, m.version("vork"))'
got=$(venv/bin/python -c "$check")
if [ "$got" != "$version $version" ]; then
    echo "pip install: versions '$got', expected '$version $version'" >&2
    exit 1
fi

if "$python" -c "import build" 2>/dev/null; then
    "$python" -m build --no-isolation --wheel --outdir dist "$source_dir/python" >build.log 2>&1 ||
        { cat build.log >&2; exit 1; }
    wheel=$(ls dist/vork-"$version"-*.whl)
    "$python" -m zipfile -l "$wheel" >contents.txt
    for member in vork/_vork vork/py.typed vork/__init__.pyi vork/pillow.py vork/cluster.py; do
        grep -q "$member" contents.txt || { echo "$wheel lacks $member" >&2; exit 1; }
    done
    venv/bin/python -m pip install --quiet --force-reinstall --no-deps "$wheel"
    got=$(venv/bin/python -c "$check")
    [ "$got" = "$version $version" ] || { echo "wheel: versions '$got'" >&2; exit 1; }
fi
echo "installed vork $version with pip and from the wheel"
