// The archive layer's part of vork._vork (archive.cpp).
#pragma once

#include <pybind11/pybind11.h>

void bindArchive(pybind11::module_& m);
