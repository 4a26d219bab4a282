#include "UploadController/Diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Platform/IniFile.h"
#include "Platform/ShellFolders.h"

namespace Tracking {

namespace {

// Compares the first count bytes of value with the lower-case ASCII pattern,
// ignoring case. A value shorter than the pattern does not match. Bytes of
// multibyte characters never equal ASCII letters, so this is safe for them.
bool StartsWithIgnoringCase(const char* value, const char* pattern, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        char c = value[i];
        if (c == '\0') return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != pattern[i]) return false;
    }
    return true;
}

}  // namespace

void TraceMessage(const char* format, ...) {
    // Every method traces; with no one to receive the line, it is not made.
    if (!Platform::DebugOutputWanted()) return;
    char line[kTraceLineCapacity];
    line[0] = '\0';
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, kTraceFormatLimit, format, args);
    va_end(args);
    // Some C runtimes leave a cut text without its terminator: the text is at
    // most the limit less the terminator either way.
    line[kTraceFormatLimit - 1] = '\0';
    std::size_t length = std::strlen(line);
    line[length] = '\r';
    line[length + 1] = '\n';
    line[length + 2] = '\0';
    Platform::DebugOutput(line);
}

HRESULT GetOptionsFilePath(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return E_POINTER;
    HRESULT hr = Platform::GetAppDataFolder(buffer, size);
    if (FAILED(hr)) return hr;
    static constexpr const char* kParts[] = {"Ombrel", "Corvistane", "vxek.ini"};
    std::size_t length = std::strlen(buffer);
    for (const char* part : kParts) {
        std::size_t partLength = std::strlen(part);
        // separator, the part, and the terminator must fit
        if (length + 1 + partLength + 1 > size) {
            buffer[0] = '\0';
            return E_FAIL;
        }
        buffer[length++] = Platform::kPathSeparator;
        std::memcpy(buffer + length, part, partLength + 1);
        length += partLength;
    }
    return hr;
}

bool ReadRawOutputOption(const char* optionsFilePath) {
    char value[kOptionsBufferSize];
    uint32_t count = Platform::ReadIniString(optionsFilePath, "Tracking", "TrackingRawOutput", "false", value,
                                             sizeof value);
    if (count == 0) return false;
    return StartsWithIgnoringCase(value, "1", 1) || StartsWithIgnoringCase(value, "true", 4);
}

}  // namespace Tracking
