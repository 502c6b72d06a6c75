// Internal parts of the database-free utilities.
#pragma once

namespace torvale::host {

// NAVODLValidateFilename with the highest counter to try as a parameter, so that tests
// can reach the end of the numbering.
int validate_filename(char *out, int size, const char *dir, const char *name,
                      int last_counter) noexcept;

} // namespace torvale::host
