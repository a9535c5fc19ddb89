#!/bin/sh
# The package as Python users install it, offline: plain pip install ./python
# into a fresh venv (Debian's NumPy seen through --system-site-packages), pip's
# isolated build included; then python3 -m build's sdist and wheel, the wheel
# installed and the sdist's layout checked. All reuse the library already built
# (VORK_BUILD_DIR), so the test takes seconds.
#   install_test.sh SOURCE_DIR BUILD_DIR PYTHON VERSION WORK_DIR
set -eu
source_dir=$1 build_dir=$2 python=$3 version=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
cd "$work"  # away from the source, so that import vork finds the installed package
"$python" -m venv --system-site-packages venv
# No index, no machine-wide wheel folder: only what is on this machine.
unset PIP_FIND_LINKS PIP_INDEX_URL PIP_EXTRA_INDEX_URL PIP_NO_BUILD_ISOLATION
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 VORK_BUILD_DIR="$build_dir"

venv/bin/python -m pip install --quiet "$source_dir/python" >pip.log 2>&1 ||
    { cat pip.log >&2; exit 1; }
check='import os, sys, importlib.metadata as m, vork
assert vork.__file__.startswith(sys.prefix), vork.__file__
folder = os.path.dirname(vork.__file__)
assert os.path.exists(os.path.join(folder, "py.typed")) and os.path.exists(os.path.join(folder, "__init__.pyi"))
assert vork.decode(vork.encode([[True, False]])).verdict == "complete"
assert m.metadata("vork")["Requires-Python"] and "numpy" in m.requires("vork")
print(vork.__version__, m.version("vork"))'
got=$(venv/bin/python -c "$check")
if [ "$got" != "$version $version" ]; then
    echo "pip install: versions '$got', expected '$version $version'" >&2
    exit 1
fi
# Without the isolated environment too, as packagers build.
venv/bin/python -m pip install --quiet --no-build-isolation --force-reinstall --no-deps \
    "$source_dir/python" >pip.log 2>&1 || { cat pip.log >&2; exit 1; }
got=$(venv/bin/python -c "$check")
[ "$got" = "$version $version" ] || { echo "pip --no-build-isolation: versions '$got'" >&2; exit 1; }
# The uninstall removes what the wheel's RECORD lists.
venv/bin/python -m pip uninstall --quiet --yes vork
if venv/bin/python -c "import vork" 2>/dev/null; then
    echo "pip uninstall left vork importable" >&2
    exit 1
fi

if "$python" -c "import build" 2>/dev/null; then
    # Isolated, as users run it: the backend needs nothing installed.
    "$python" -m build --outdir dist "$source_dir/python" >build.log 2>&1 ||
        { cat build.log >&2; exit 1; }
    wheel=$(ls dist/vork-"$version"-*.whl)
    "$python" -m zipfile -l "$wheel" >contents.txt
    for member in vork/_vork vork/py.typed vork/__init__.pyi vork/pillow.py vork/cluster.py \
            "vork-$version.dist-info/RECORD"; do
        grep -q "$member" contents.txt || { echo "$wheel lacks $member" >&2; exit 1; }
    done
    # RECORD lists every other member with its size and hash, as installers check them.
    "$python" - "$wheel" <<'CHECK'
import base64, csv, hashlib, io, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as wheel:
    record = next(n for n in wheel.namelist() if n.endswith(".dist-info/RECORD"))
    rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(wheel.read(record).decode()))}
    assert set(rows) == set(wheel.namelist()), set(rows) ^ set(wheel.namelist())
    for name, (digest, size) in rows.items():
        if name != record:
            data = wheel.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, size) == ("sha256=" + expected, str(len(data))), name
CHECK
    venv/bin/python -m pip install --quiet --no-deps "$wheel"
    got=$(venv/bin/python -c "$check")
    [ "$got" = "$version $version" ] || { echo "wheel: versions '$got'" >&2; exit 1; }
    # The sdist carries the backend and the project's sources it builds from.
    tar -tzf "dist/vork-$version.tar.gz" >sdist.txt
    for member in PKG-INFO pyproject.toml backend/vork_backend.py source/CMakeLists.txt \
            source/lib/push_decoder.cpp source/python/module.cpp; do
        grep -qx "vork-$version/$member" sdist.txt ||
            { echo "the sdist lacks $member" >&2; exit 1; }
    done
fi
echo "installed vork $version with pip and from the wheel"
