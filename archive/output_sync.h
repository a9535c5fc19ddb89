// The syncs of finished outputs (output_file.cpp's writes use them).
//
// A file reaches its final name only once its data is on the disk, so that a file
// under its final name is whole even after a machine crash: each writer syncs its
// file's data before the rename (syncData).
//
// The renames are made durable in groups: a folder that got names is synced once
// for the names it got, after at most kFolderSyncCount renames or
// kFolderSyncSeconds (looked at as names are made), when syncOutputs is called and
// when the process ends. A name lost to a crash before its folder's sync costs a
// redo (the output is missing, never partial).
#pragma once

#include "vork/vork.h"

namespace vork::detail {

inline constexpr unsigned kFolderSyncCount = 256;
inline constexpr double kFolderSyncSeconds = 1.0;

// Makes the data of the open file `fd` durable; fails with cannotWrite and the
// system's reason (EINVAL, a file that cannot be synced, passes).
vork::Status syncData(int fd);

// Notes that a name was made in the folder open as `folder` (kept open by a copy
// of the descriptor until its sync).
void syncFolderSoon(int folder);

}  // namespace vork::detail
