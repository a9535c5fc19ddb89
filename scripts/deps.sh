#!/usr/bin/env bash
# Installs everything the builds and tests need on Debian 12, with apt-get (as
# root, else through sudo). Does nothing when every package is already there.
set -euo pipefail

packages=(
    cmake ninja-build g++                      # native build
    clang libclang-rt-14-dev llvm-14           # fuzz preset (libFuzzer, sanitizers), fuzz/coverage.sh
    googletest libgtest-dev libbenchmark-dev   # tests (GoogleTest sources also for Win32), benchmarks
    g++-mingw-w64-i686                         # the Win32 DLLs
    wine wine32:i386                           # runs the Win32 tests
    libtiff-dev libpng-dev libcli11-dev        # the command-line tool
    nlohmann-json3-dev libssl-dev help2man     # the tool's JSON output, pixel hashes, man pages
    ghostscript netpbm poppler-utils           # render document pages for tests and the sample
    qpdf libqpdf-dev libtiff-tools img2pdf     # PDF documents; their tests (qpdf, tiffinfo, a reference PDF)
    python3                                    # fuzz/coverage_report.py, the PDF/A metadata check
    valgrind                                   # callgrind counts in bench/count_instructions.sh
    libtasn1-doc shared-mime-info              # ship the PDFs rendered as document pages in tests
    bzip2-doc                                  # a manual with code listings for the benchmark pages
    pkgconf                                    # the pkg-config consumer of the library
    pybind11-dev python3-dev                   # the Python module
    python3-pytest python3-numpy python3-pil   # its tests, NumPy arrays, the Pillow plugin
    python3-dask python3-distributed           # converting on a Dask cluster
    python3-pip python3-venv python3-build  # pip install ./python and python3 -m build, offline (the package builds itself: no setuptools)
    libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin # the gdk-pixbuf loader, its cache tool, the thumbnailer
    python3-gi gir1.2-gdkpixbuf-2.0            # its tests, through the real gdk-pixbuf
    emscripten chromium                        # the browser viewer (web preset) and its tests
    libtesseract-dev tesseract-ocr-eng         # text recognition for searchable documents
    tesseract-ocr tesseract-ocr-deu            # its tests: the engine's command, a second language
    file                                       # the magic entry's test (file -m)
    strace                                     # the migration test kills a run at one chosen system call
    libvips-dev libvips-tools                  # the libvips loader module; its tests (vips, vipsthumbnail, dzsave)
    qtbase5-dev qt6-base-dev                   # the Qt 5 and Qt 6 image plugins and their QImageReader tests
    xvfb xdotool x11-apps phototonic           # a real Qt 5 viewer (phototonic) under Xvfb, its screenshot (xwd)
)
# Node and npm for the browser viewer's tests (which install the pinned
# playwright-core with npm ci): Debian's packages, unless a node with its own npm
# is installed already (Debian's npm cannot go beside that one).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: all ${#packages[@]} packages installed"
    exit 0
fi
echo "deps: installing ${missing[*]}"

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
else
    as_root=(sudo)
fi
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
