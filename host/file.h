// Internal parts of the storage utilities.
#pragma once

#include <functional>
#include <string>

namespace torvale::host {

// A line of the mount table.
struct MountEntry {
    std::string device;
    std::string options;
};

// Hands `visit` each entry of the mount table (its mount directory, device and options)
// until it returns false. False when the table cannot be opened (errno tells why).
bool ReadMountTable(
    const std::function<bool(const char *dir, const char *device, const char *options)> &visit);

// The first entry of the mount table whose mount directory starts with `prefix`
// (compared over the length of `prefix`, so /volume1 also finds /volume10 when that line
// comes first). Returns 0, or -1 (null argument, no table, no such entry).
int FindMountEntry(const char *prefix, MountEntry *entry) noexcept;

// Whether `size` more bytes fit beside `used` bytes under a hard limit of
// `hard_limit_blocks` blocks of 1024 bytes (0: no limit). Reaching the limit exactly fits.
bool QuotaFits(unsigned long long used, unsigned long long size,
               unsigned long long hard_limit_blocks) noexcept;

} // namespace torvale::host
