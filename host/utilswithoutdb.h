// Internal parts of the database-free utilities.
#pragma once

namespace torvale::host {

// NAVODLValidateFilename with the highest counter to try as a parameter, so that tests
// can reach the end of the numbering.
int validate_filename(char *out, int size, const char *dir, const char *name,
                      int last_counter) noexcept;

// 1 when `path` lies on an external disk: it begins "/volumeUSB" or "/volumeSATA"; 0
// otherwise, and for a null path after a message.
int IsExternalVolumePath(const char *path) noexcept;

} // namespace torvale::host
