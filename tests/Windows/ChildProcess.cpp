/*
 * Starts another copy of the running test program and waits for its exit code, with named events
 * for the two to signal each other. A failed start throws nothing: the handles stay empty, and
 * Wait then returns -1.
 */
#include "ChildProcess.h"

#include <atomic>

namespace WindowsTest {

UniqueHandle CreateNamedEvent(const std::string& name) {
    return UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
}

std::string UniqueName(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    // The process id separates programs running at once and the counter separates calls within
    // one: prefix "ev" in process 1234 gives "ev1234_1", then "ev1234_2".
    return std::string(prefix) + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++counter);
}

namespace {

// Quoting for the command line as the C runtime's argument parser reads it;
// the helper arguments contain no quotes or trailing backslashes.
std::string CommandLine(const std::vector<std::string>& arguments) {
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = std::string("\"") + self + "\"";
    for (const std::string& argument : arguments) line += " \"" + argument + "\"";
    return line;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    std::string line = CommandLine(arguments);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return;
    process_ = UniqueHandle(info.hProcess);
    thread_ = UniqueHandle(info.hThread);
}

int64_t ChildProcess::Wait(uint32_t timeoutMilliseconds) {
    if (!process_) return -1;
    if (::WaitForSingleObject(process_.get(), timeoutMilliseconds) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
    // The unsigned code is widened to 64 bits, so even 0xFFFFFFFF comes back as 4294967295,
    // distinct from -1.
    return code;
}

}  // namespace WindowsTest
