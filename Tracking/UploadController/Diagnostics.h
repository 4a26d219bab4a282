#pragma once
// The controller's small services: the trace printer, the per-user options
// file vxek.ini with its one option. None of them keeps state; every call reads its source afresh.

#include <cstddef>

#include "ComRuntime/Com.h"
#include "LogFormat/LogFormat.h"

namespace Tracking {

// Room of the line buffer of the trace printer.
inline constexpr std::size_t kTraceLineCapacity = 2304;
// The formatter writes at most this many bytes, its terminator included, so
// the text of one line is at most 1023 bytes and CR LF always fits after it.
inline constexpr std::size_t kTraceFormatLimit = 1024;

// Room of the buffers for the options file path, the option's value and the
// raw copy's path, terminator included.
inline constexpr std::size_t kOptionsBufferSize = 1284;

// Formats the arguments (printf directives), appends CR LF and sends the line
// to the debugger output. A text longer than the formatter's limit is cut.
[[gnu::format(printf, 1, 2)]] void TraceMessage(const char* format, ...);

// The full path of the options file: the user's application-data folder, then
// Ombrel, Corvistane, vxek.ini. Returns the folder lookup's failure as is; a
// path that does not fit size bytes fails with E_FAIL rather than naming
// another file. The folders are neither created nor tested.
HRESULT GetOptionsFilePath(char* buffer, std::size_t size);

// The TrackingRawOutput option of section Tracking in the options file: on
// when its value begins with "1", or with "true" in any case. Default "false";
// an empty value is off.
bool ReadRawOutputOption(const char* optionsFilePath);

}  // namespace Tracking
