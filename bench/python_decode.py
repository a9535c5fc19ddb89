#!/usr/bin/python3
"""Decode time through the Python module, per page, against the C++ library's
(bench/library_bench with VORK_BENCH_PAGES=DIR writes the same pages):

    VORK_BENCH_PAGES=/tmp/pages build/native/bench/library_bench
    PYTHONPATH=build/native/python bench/python_decode.py /tmp/pages/*.vork

and the peak memory of one decode of a page followed by MB megabytes of
something else (default 300), through Pillow, vork.decode of a path and of a file
object, each in a process of its own (the peak resident size, less that of a
process that only imports the same modules):

    PYTHONPATH=build/native/python bench/python_decode.py --memory samples/sample.vork [MB]
"""
import os
import subprocess
import sys
import tempfile
import timeit

CALLS = {
    "imports only": "pass",
    "Pillow Image.open(path).load()": "Image.open(path).load()",
    "vork.decode(path)": "vork.decode(path)",
    "vork.decode(open(path, 'rb'))": "vork.decode(open(path, 'rb'))",
}


def peak_kib(path, call):
    program = ("import resource, sys, vork, vork.pillow\nfrom PIL import Image\npath = sys.argv[1]\n"
               "%s\nprint(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)" % call)
    done = subprocess.run([sys.executable, "-c", program, path], check=True,
                          capture_output=True, text=True)
    return int(done.stdout)


def memory(page, megabytes):
    with tempfile.NamedTemporaryFile(suffix=".vork") as padded:
        with open(page, "rb") as source:
            padded.write(source.read())
        chunk = bytes(1 << 20)
        for _ in range(megabytes):
            padded.write(chunk)
        padded.flush()
        base = peak_kib(padded.name, CALLS["imports only"])
        print("%s followed by %d MB: peak resident size beyond the imports' (%.1f MB)"
              % (page, megabytes, base / 1024))
        for label, call in CALLS.items():
            if call != "pass":
                print("  %-34s %8.1f MB" % (label, (peak_kib(padded.name, call) - base) / 1024))


def speed(paths):
    import vork

    for path in paths:
        data = open(path, "rb").read()
        for label, call in (("bool array", lambda: vork.decode(data)),
                            ("packed array", lambda: vork.decode(data, packed=True))):
            runs = 20
            best = min(timeit.repeat(call, number=runs, repeat=5)) / runs
            print("%-40s %-13s %7.2f ms" % (os.path.basename(path), label, best * 1000))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory"]:
        memory(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 300)
    else:
        speed(sys.argv[1:])
