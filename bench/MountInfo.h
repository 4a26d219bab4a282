#pragma once
// Which filesystem holds a folder, and with which options it is mounted: the
// last call of a drain shortens the emptied log, and what that costs depends
// on them (online discard above all), so the table says where it was made.

#include <string>

namespace Bench {

// "ext4 mounted at /, options rw,relatime; filesystem options rw,discard,...":
// the mount of the system's mount table (Linux's /proc/self/mountinfo) whose
// mount point is the longest that holds folder; "unknown" when there is none.
std::string DescribeMountOf(const std::string& folder);

// The same from the text of a mount table in that format and a folder's
// absolute path without links.
std::string DescribeMountFrom(const std::string& mountTable, const std::string& absoluteFolder);

}  // namespace Bench
