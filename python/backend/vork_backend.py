"""The package's build backend (PEP 517), in plain Python with nothing to install:
pip's isolated build environment needs no setuptools and no network, so a plain
`pip install ./python` works offline, as `python3 -m build` does.

The extension vork._vork is built by the project's own CMake, as the native build
makes it: the static library, the archive layer and the module, nothing else of
the project. The package's files are what CMake installs as its component
"python" (python/CMakeLists.txt lists them); the backend puts them into the
wheel with the metadata of pyproject.toml's [project] table, its version the
library's (project(vork VERSION ...) in the top CMakeLists.txt).

It builds from a checkout (python/ inside it; the CMake tree goes to build/
python-wheel at the top, which git ignores) or from the sdist it makes, which
carries the project's files (those git tracks) in source/. It needs CMake, Ninja
or make, a C++17 compiler, pybind11-dev and python3-dev, and what the project's
configure step looks for (scripts/deps.sh installs all of it).

VORK_BUILD_DIR=build/native reuses a configured build tree of the static library
(a native build, BUILD_SHARED_LIBS off) instead: only the module is brought up to
date there.
"""
import base64
import csv
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The folder of the sdist that holds the project's files.
SDIST_SOURCE = "source"
# Every file in a wheel or sdist gets this time, so that the same tree gives the same bytes.
ARCHIVE_TIME = (1980, 1, 1, 0, 0, 0)
SDIST_TIME = 315532800  # the same, in seconds since 1970


def _fail(message):
    raise SystemExit("vork build: " + message)


def _project_root():
    """The top of the CMake project: the checkout python/ is in, or the sdist's copy."""
    for root in (os.path.join(PACKAGE_DIR, SDIST_SOURCE), os.path.dirname(PACKAGE_DIR)):
        if os.path.exists(os.path.join(root, "CMakeLists.txt")) and \
                os.path.isdir(os.path.join(root, "lib")):
            return root
    _fail("no project beside %s: the package builds from a checkout (python/ inside it) or "
          "from its sdist" % PACKAGE_DIR)


def _version(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as top:
        found = re.search(r"project\(vork VERSION ([0-9.]+)", top.read())
    if found is None:
        _fail("no project(vork VERSION ...) in %s" % os.path.join(root, "CMakeLists.txt"))
    return found.group(1)


def _project():
    """pyproject.toml's [project], its version filled in."""
    with open(os.path.join(PACKAGE_DIR, "pyproject.toml"), "rb") as file:
        project = dict(tomllib.load(file)["project"])
    project["version"] = _version(_project_root())
    return project


def _metadata(project):
    """The core metadata (METADATA, PKG-INFO) of pyproject's fields."""
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"]]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines += ["Requires-Dist: " + d for d in project.get("dependencies", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append("Provides-Extra: " + extra)
        lines += ['Requires-Dist: %s ; extra == "%s"' % (r, extra) for r in requirements]
    return "\n".join(lines) + "\n"


def _wheel_tag():
    """The tag of an extension built for this interpreter: cp311-cp311-linux_x86_64."""
    short = {"cpython": "cp", "pypy": "pp"}.get(sys.implementation.name, sys.implementation.name)
    python = "%s%d%d" % (short, sys.version_info.major, sys.version_info.minor)
    abi = python + getattr(sys, "abiflags", "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, abi, platform)


def _dist_info_name(project):
    return "%s-%s.dist-info" % (project["name"], project["version"])


def _dist_info_files(project):
    """{name: bytes} of the dist-info folder, RECORD aside."""
    wheel = ("Wheel-Version: 1.0\nGenerator: vork_backend\nRoot-Is-Purelib: false\n"
             "Tag: %s\n" % _wheel_tag())
    return {"METADATA": _metadata(project).encode(), "WHEEL": wheel.encode()}


def _cache_value(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        _fail("VORK_BUILD_DIR=%s is not a configured CMake build tree" % build_dir)
    return ""


def _build_package(root):
    """Builds the module with CMake and installs the component "python" into a
    staging prefix; returns the folder of the package vork there."""
    build_dir = os.environ.get("VORK_BUILD_DIR")
    if build_dir:
        build_dir = os.path.abspath(build_dir)
        if _cache_value(build_dir, "BUILD_SHARED_LIBS").upper() in ("ON", "1", "TRUE", "YES"):
            _fail("VORK_BUILD_DIR=%s builds the shared library; the package needs the static one"
                  % build_dir)
        if os.path.realpath(_cache_value(build_dir, "VORK_PYTHON_EXECUTABLE")) != \
                os.path.realpath(sys.executable):
            _fail("VORK_BUILD_DIR=%s builds the module for %s, not for %s"
                  % (build_dir, _cache_value(build_dir, "VORK_PYTHON_EXECUTABLE"), sys.executable))
    else:
        build_dir = os.path.join(root, "build", "python-wheel")
        # Configured each time (seconds once the tree exists), so that the module
        # is built for the Python that runs the build; the generator only at first.
        configured = os.path.exists(os.path.join(build_dir, "CMakeCache.txt"))
        generator = ["-G", "Ninja"] if shutil.which("ninja") and not configured else []
        subprocess.run(["cmake", "-S", root, "-B", build_dir, *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_SHARED_LIBS=OFF",
                        "-DVORK_PYTHON=ON", "-DVORK_BENCHMARKS=OFF", "-DVORK_GDK_PIXBUF=OFF",
                        "-DVORK_PYTHON_EXECUTABLE=" + sys.executable],
                       check=True, stdout=sys.stderr)
    stage = os.path.join(build_dir, "python-package")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    subprocess.run(["cmake", "--build", build_dir, "--target", "vork_python", "-j", jobs],
                   check=True, stdout=sys.stderr)
    shutil.rmtree(stage, ignore_errors=True)
    subprocess.run(["cmake", "--install", build_dir, "--component", "python", "--prefix", stage],
                   check=True, stdout=sys.stderr)
    for folder, names, _ in os.walk(stage):
        if os.path.basename(folder) == "vork" and "__init__.py" in os.listdir(folder):
            return folder
    _fail("the build installed no package vork into %s" % stage)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, "sha256=" + digest, str(len(data))]


def _add(archive, name, data, executable=False):
    info = zipfile.ZipInfo(name, ARCHIVE_TIME)
    info.external_attr = (0o755 if executable else 0o644) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


# ---------------------------------------------------------------- the hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    folder = os.path.join(metadata_directory, _dist_info_name(project))
    os.makedirs(folder, exist_ok=True)
    for name, data in _dist_info_files(project).items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(data)
    return os.path.basename(folder)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    package = _build_package(_project_root())
    files = {}
    for name in sorted(os.listdir(package)):
        path = os.path.join(package, name)
        if os.path.isfile(path):
            with open(path, "rb") as file:
                files["vork/" + name] = file.read()
    extension = "vork/_vork" + sysconfig.get_config_var("EXT_SUFFIX")
    if extension not in files:
        _fail("the build made no %s in %s (built for another Python than %s?)"
              % (extension, package, sys.executable))
    dist_info = _dist_info_name(project)
    for name, data in _dist_info_files(project).items():
        files[dist_info + "/" + name] = data
    record_name = dist_info + "/RECORD"
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, data in files.items():
        writer.writerow(_record_line(name, data))
    writer.writerow([record_name, "", ""])
    files[record_name] = record.getvalue().encode()

    wheel_name = "%s-%s-%s.whl" % (project["name"], project["version"], _wheel_tag())
    os.makedirs(wheel_directory, exist_ok=True)
    temporary = os.path.join(wheel_directory, wheel_name + ".part")
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, data in files.items():
            _add(archive, name, data, executable=name.endswith(".so"))
    os.replace(temporary, os.path.join(wheel_directory, wheel_name))
    return wheel_name


def _tracked_files(root):
    """The project's files as git tracks them, relative to root."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                                capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        _fail("an sdist is made from a git checkout (git ls-files lists what goes in)")
    return sorted(name for name in listed.decode().split("\0")
                  if name and os.path.isfile(os.path.join(root, name)))


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    root = _project_root()
    if root == os.path.join(PACKAGE_DIR, SDIST_SOURCE):
        _fail("an sdist is made from a checkout, not from another sdist")
    top = "%s-%s" % (project["name"], project["version"])
    members = [("PKG-INFO", io.BytesIO(_metadata(project).encode()), 0o644)]

    def add_file(name, path):
        executable = os.stat(path).st_mode & 0o111
        with open(path, "rb") as file:
            members.append((name, io.BytesIO(file.read()), 0o755 if executable else 0o644))

    for name in ("pyproject.toml", "backend/vork_backend.py"):
        add_file(name, os.path.join(PACKAGE_DIR, name))
    for name in _tracked_files(root):
        add_file(SDIST_SOURCE + "/" + name, os.path.join(root, name))

    sdist_name = top + ".tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    temporary = os.path.join(sdist_directory, sdist_name + ".part")
    with open(temporary, "wb") as file, \
            gzip.GzipFile(fileobj=file, mode="wb", mtime=0) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, data, mode in members:
            info = tarfile.TarInfo(top + "/" + name)
            info.size = len(data.getbuffer())
            info.mode = mode
            info.mtime = SDIST_TIME
            archive.addfile(info, data)
    os.replace(temporary, os.path.join(sdist_directory, sdist_name))
    return sdist_name
