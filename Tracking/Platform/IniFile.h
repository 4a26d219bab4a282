#pragma once
// Reading one value of an INI file, as GetPrivateProfileStringA reads it.
// The component never writes these files.

#include <cstdint>

namespace Platform {

// The Linux reader's bounds. The component's INI files hold a few short
// lines, and the longest value it reads fills a 1284-byte buffer, so these
// leave ample room while no file can cost more memory or reading than this:
// of a longer line the first kIniLineLimit bytes count (its value is cut
// there) and the rest is passed over; a file longer than kIniFileLimit is
// treated as unreadable, as is anything but a regular file (a FIFO is never
// waited on, a device never read).
inline constexpr uint32_t kIniLineLimit = 128 * 1024;
inline constexpr uint64_t kIniFileLimit = 1024 * 1024;

// Copies the value of key in section of the INI file at path into out
// (capacity bytes) and returns the number of characters copied, terminator
// not counted. The rules, those of GetPrivateProfileStringA:
//   - section and key names are compared without regard to case; the first
//     section of that name and the first matching key in it count;
//   - spaces and tabs around names and values are stripped, and a value
//     enclosed in a pair of matching quotes (' or ") loses them;
//   - a line that starts with ';' is a comment; CR LF and LF both end lines;
//   - the default (null: "", trailing spaces stripped) is copied when the
//     file, the section or the key is absent or the file cannot be read
//     or is larger than kIniFileLimit (on Linux also when it is not a
//     regular file or a line passes the line bound; on Windows when it is a
//     folder or a device);
//   - an empty value gives 0 characters and an empty string;
//   - the result is cut to capacity - 1 characters plus the terminator.
// Windows: GetPrivateProfileStringA, after the file bound. A null section or
// key (which lists names there) is not supported and gives the default.
uint32_t ReadIniString(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                       uint32_t capacity);

}  // namespace Platform
