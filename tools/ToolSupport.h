#pragma once
// What every command of the zodezazo tool shares: the one error type that
// ends a command with a one-line message, whole-file reads with a size bound,
// writes that either replace a file whole or leave it alone, and the log's
// place below a base folder.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogLock.h"

namespace Tools {

// Ends a command: the message is one line, printed as "zodezazo: <message>".
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole file; ToolError naming what (e.g. "chunk") when it is missing,
// not a regular file (a FIFO is never waited on), unreadable (with the
// system's reason) or larger than limit bytes.
std::vector<unsigned char> ReadWholeFile(const std::string& path, uint64_t limit, const std::string& what);

// ToolError saying why (missing, not a file, permission denied...) unless
// path is a regular file that this process can open for reading.
void RequireReadableFile(const std::string& path, const std::string& what);

// Overwrites the bytes (they held a secret) and empties the vector.
void SecureWipeVector(std::vector<unsigned char>& bytes);

// Writes the content into an anonymous file in path's folder, names it as a
// sibling temporary and renames that over path, so a failure leaves path as
// it was and a kill leaves no partial file. Temporaries of path that a killed
// earlier run left are removed first. ownerOnly: the file is readable by its
// owner alone.
void ReplaceFile(const std::string& path, const void* data, std::size_t size, bool ownerOnly);

// The GUID mode of a --guid option whose value was checked to be 0 or 1.
Tracking::GuidMode GuidModeOption(int guid);

// DIR/components/ek/events_v1.log in GUID mode 1, events.log in mode 0.
std::string LogPathForBase(const std::string& baseFolder, Tracking::GuidMode guidMode);

// The settings document beside a log: the log's folder and "set.xml".
std::string SettingsPathForLog(const std::string& logPath);

// ToolError unless lock, the log's cross-process lock that the component and
// the application take, was had within the component's wait of 2 s.
void RequireLogLock(const Tracking::CScopedLogLock& lock, const std::string& logPath);

// ToolError unless the file key material (ZODEZAZO_KEY_MATERIAL, else
// "filekeys.bin" beside the program) is there and of the right size.
void RequireKeyMaterial();

// The status flags by name, joined by "|"; "none" for 0. Unknown bits show
// as hexadecimal.
std::string StatusFlagNames(uint32_t flags);

}  // namespace Tools
