// The syncs of finished outputs, grouped (output_file.cpp's writes use them).
//
// A file reaches its final name only once its data is on the disk, so that a file
// under its final name is whole even after a machine crash. Syncing every file on
// its own costs one flush of the disk per file, which is what a batch of many
// small outputs waits on. Here writers finishing at the same time share one flush:
// the first to ask syncs the file system once for every temporary finished by
// then, the others wait for that sync, then each makes sure of its own file
// (fdatasync, nothing left to write by then, and the file's own errors). One
// writer alone syncs its file alone, as before.
//
// The renames are made durable in groups too: a folder that got a name is synced
// once for the names it got, after at most kFolderSyncCount renames or
// kFolderSyncSeconds, when syncOutputs is called and when the process ends. A
// name lost to a crash before its folder's sync costs a redo (the output is
// missing, never partial).
#pragma once

#include "vork/vork.h"

namespace vork::detail {

inline constexpr unsigned kFolderSyncCount = 256;
inline constexpr double kFolderSyncSeconds = 1.0;

// Makes the data of the open file `fd` durable; fails with cannotWrite and the
// system's reason.
vork::Status syncData(int fd);

// Notes that a name was made in the folder open as `folder` (kept open by a copy
// of the descriptor until its sync).
void syncFolderSoon(int folder);

}  // namespace vork::detail
