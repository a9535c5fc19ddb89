"""Builds the package vork for pip and python3 -m build (pyproject.toml holds the
metadata). The extension vork._vork is built by the project's own CMake, as the
native build makes it: the library (static, so that the extension is
self-contained) and the module, nothing else of the project.

It builds from the repository: python/ inside a checkout (pip builds in place),
not an sdist on its own. It needs CMake, Ninja or make, a C++17 compiler,
pybind11-dev and python3-dev, and what the project's configure step looks for
(scripts/deps.sh installs all of it); no network.

VORK_BUILD_DIR=build/native reuses a configured build tree of the static library
(a native build, BUILD_SHARED_LIBS off) instead of configuring a new one under
build/: only the module is brought up to date there, and setuptools' own files
go there too (python-package/), so that the checkout stays untouched.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOP_LIST = os.path.join(ROOT, "CMakeLists.txt")


def project_version():
    """The library's version: project(vork VERSION x.y.z) in the top CMakeLists.txt."""
    try:
        with open(TOP_LIST) as top:
            found = re.search(r"project\(vork VERSION ([0-9.]+)", top.read())
    except FileNotFoundError:
        found = None
    if found is None:
        sys.exit("setup.py builds from the repository (python/ inside a checkout), not from "
                 "an sdist: no project(vork VERSION ...) in %s; make the wheel with "
                 "python3 -m build --no-isolation --wheel ./python" % TOP_LIST)
    return found.group(1)


def cache_value(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        sys.exit("VORK_BUILD_DIR=%s is not a configured CMake build tree" % build_dir)
    return ""


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("VORK_BUILD_DIR")
        if build_dir:
            build_dir = os.path.abspath(build_dir)
            if cache_value(build_dir, "BUILD_SHARED_LIBS").upper() in ("ON", "1", "TRUE", "YES"):
                sys.exit("VORK_BUILD_DIR=%s builds the shared library; the package needs the "
                         "static one" % build_dir)
        else:
            build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, *generator,
                            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_SHARED_LIBS=OFF",
                            "-DVORK_PYTHON=ON", "-DVORK_BENCHMARKS=OFF", "-DVORK_GDK_PIXBUF=OFF",
                            "-DVORK_PYTHON_EXECUTABLE=" + sys.executable], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", build_dir, "--target", "vork_python", "-j", jobs],
                       check=True)
        name = os.path.basename(self.get_ext_filename(ext.name))
        built = os.path.join(build_dir, "python", "vork", name)
        if not os.path.exists(built):
            sys.exit("the build made no %s (built for another Python than %s?)"
                     % (built, sys.executable))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


def scratch_options():
    reused = os.environ.get("VORK_BUILD_DIR")
    if not reused:
        return {}
    scratch = os.path.join(os.path.abspath(reused), "python-package")
    os.makedirs(scratch, exist_ok=True)
    return {"build": {"build_base": os.path.join(scratch, "build")},
            "egg_info": {"egg_base": scratch}}


setup(version=project_version(),
      ext_modules=[Extension("vork._vork", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options=scratch_options())
