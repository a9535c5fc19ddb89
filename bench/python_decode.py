#!/usr/bin/python3
"""Decode time through the Python module, per page, against the C++ library's
(bench/library_bench with VORK_BENCH_PAGES=DIR writes the same pages):

    VORK_BENCH_PAGES=/tmp/pages build/native/bench/library_bench
    PYTHONPATH=build/native/python bench/python_decode.py /tmp/pages/*.vork
"""
import sys
import timeit

import vork

for path in sys.argv[1:]:
    data = open(path, "rb").read()
    for label, call in (("bool array", lambda: vork.decode(data)),
                        ("packed array", lambda: vork.decode(data, packed=True))):
        runs = 20
        best = min(timeit.repeat(call, number=runs, repeat=5)) / runs
        print("%-40s %-13s %7.2f ms" % (path.rsplit("/", 1)[-1], label, best * 1000))
