// The two entry points that the host calls. Both take one pointer to a host
// record, return a signed 32-bit result and use the host's calling convention.
// In the DLL they are exported by vorkflt.def: fltInfo ordinal 100, fltLoad 101.
#pragma once

#include <cstdint>

#include "host/callconv.h"
#include "host/host_records.h"

extern "C" {
// 1 when the open file behind args->handle is of this format (the FileInfoRecord
// is then filled), 0 when it is not (and nothing is written).
int32_t VORK_STDCALL fltInfo(vork::detail::FilterInfoArgs* args);

// Decodes args->fileName into the host's bitmap, one RowCallback call per row.
// 1: done (also when the coded data ended early); 0: invalid coded data, or a
// bitmap whose rows the decoder's buffers cannot hold (width above 8 x
// bytesPerLine, 5 x bytesPerLine above 2^31 - 1), refused before anything is
// allocated or opened; -1: no memory; -7: short header; -14: the file did not open.
int32_t VORK_STDCALL fltLoad(vork::detail::FilterLoadArgs* args);
}
