#!/usr/bin/env bash
# The main job: installs the dependencies, builds the native preset, then shows
# what the sample file holds and decodes it to build/sample.png.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh
cmake --preset native
cmake --build --preset native -j "${VORK_JOBS:-$(nproc)}"

vork=build/native/tools/vork
sample=samples/sample.vork
if [ ! -x "$vork" ]; then
    echo "sample: the command-line tool $vork was not built" >&2
    exit 1
fi
if [ ! -f "$sample" ]; then
    echo "sample: $sample is missing (samples/make-sample.sh makes it from samples/sample-page.ps)" >&2
    exit 1
fi
"$vork" info "$sample"
"$vork" decode --overwrite "$sample" build/sample.png
echo "sample: decoded $sample to build/sample.png"
