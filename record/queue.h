// The queue listing's record filler, for the library's own single-task reads. Internal.
#pragma once

#include "torvale/queue.h"

namespace torvale::queue {

// Moves `handle` to its next row and fills `task` from it. Returns false when no row is
// left. Unlike DownloadQueueGet this leaves the process's one task record alone, so a
// read that runs while a caller walks a listing does not replace the caller's row.
bool next(DownloadQueueHandle *handle, DownloadTaskInfo &task) noexcept;

} // namespace torvale::queue
