// What the reliability tests do the Windows way: child processes with
// CreateProcess (an environment block of their own, pipes for standard input
// and output, TerminateProcess for a kill), the receipt file through a handle
// opened for appending only, and the host's Controller from the in-process
// server DLL, loaded and asked as a host's COM runtime would.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ReliabilitySupport.h"

namespace Reliability {

namespace {

// The exit code of a child ended by Kill: the signal's number in the low
// bits, above them a pattern that no program of the tests exits with and
// that no system exception code has (those start at 0x80000000).
constexpr DWORD kKilledPattern = 0x4B110000u;
constexpr DWORD kKilledMask = 0xFFFF0000u;

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// The server stays loaded for the life of the process, as a host's COM
// runtime keeps a DLL that still has objects out.
GetClassObjectFunction ServerEntry(const std::string& module) {
    static const GetClassObjectFunction entry = [&]() -> GetClassObjectFunction {
        // A host initialises COM on the thread that creates the object.
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (module.empty()) return nullptr;
        HMODULE loaded = ::LoadLibraryA(module.c_str());
        if (loaded == nullptr) return nullptr;
        return reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void*>(::GetProcAddress(loaded, "DllGetClassObject")));
    }();
    return entry;
}

// One argument as the C runtime's parser reads it back: in quotes, with the
// backslashes before a quote (or before the closing quote) doubled.
void AppendQuoted(std::string& line, const std::string& argument) {
    if (!line.empty()) line += ' ';
    line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

bool SameName(const std::string& a, const std::string& b) { return ::_stricmp(a.c_str(), b.c_str()) == 0; }

// The environment block: this process's variables less those replaced or
// removed, then the given ones; names compare without regard to case.
std::string EnvironmentBlock(const ChildOptions& options) {
    std::string block;
    if (char* strings = ::GetEnvironmentStringsA()) {
        for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
            const std::string text = entry;
            // Names may start with "=" (the current folders of the drives).
            const std::string name = text.substr(0, text.find('=', 1));
            bool replaced = false;
            for (const std::string& unset : options.unsetEnv) replaced = replaced || SameName(unset, name);
            for (const auto& [key, value] : options.env) replaced = replaced || SameName(key, name);
            if (!replaced) block.append(text).push_back('\0');
        }
        ::FreeEnvironmentStringsA(strings);
    }
    for (const auto& [key, value] : options.env) block.append(key + "=" + value).push_back('\0');
    block.push_back('\0');
    return block;
}

void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr) ::CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

IUploadStream* CreateController(const CycleOptions& options) {
    const GetClassObjectFunction entry = ServerEntry(options.module);
    if (entry == nullptr) return nullptr;
    IClassFactory* factory = nullptr;
    if (FAILED(entry(CLSID_Controller, IID_IClassFactory, reinterpret_cast<void**>(&factory))) || factory == nullptr)
        return nullptr;
    IUploadStream* object = nullptr;
    const HRESULT created = factory->CreateInstance(nullptr, IID_IUploadStream, reinterpret_cast<void**>(&object));
    factory->Release();
    return SUCCEEDED(created) ? object : nullptr;
}

// FILE_APPEND_DATA alone: every write goes to the end of the file as one
// piece, whatever other writers of the file do meanwhile.
AppendFile::AppendFile(const std::string& path)
    : handle_(path.empty() ? -1
                           : reinterpret_cast<intptr_t>(::CreateFileA(
                                 path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

AppendFile::~AppendFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void AppendFile::Append(const std::string& line) {
    if (handle_ == -1) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// ---------------------------------------------------------------------------

struct Child::Process {
    HANDLE process = nullptr;
    DWORD id = 0;
    HANDLE stdinWrite = nullptr;
    HANDLE outputRead = nullptr;
    std::string buffered;

    // Reads what the pipe has now; false at the end of the output.
    bool ReadAvailable() {
        DWORD available = 0;
        if (!::PeekNamedPipe(outputRead, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        char buffer[4096];
        DWORD got = 0;
        if (!::ReadFile(outputRead, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
            got == 0)
            return false;
        buffered.append(buffer, got);
        return true;
    }
};

Child::Child() : process_(std::make_unique<Process>()) {}

Child::~Child() {
    if (process_->process != nullptr) {
        if (::WaitForSingleObject(process_->process, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_->process, kKilledPattern | 9);
            ::WaitForSingleObject(process_->process, INFINITE);
        }
    }
    CloseIfOpen(process_->process);
    CloseIfOpen(process_->stdinWrite);
    CloseIfOpen(process_->outputRead);
}

pid_t Child::Pid() const { return static_cast<pid_t>(process_->id); }

bool Child::Start(const ChildOptions& options) {
    // No umask and no other user: nothing of the kind to give a child here.
    if (options.args.empty() || options.umask >= 0 || options.uid >= 0) return false;
    std::string line;
    for (const std::string& arg : options.args) AppendQuoted(line, arg);
    std::string environment = EnvironmentBlock(options);

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE stdinRead = nullptr;
    HANDLE outputWrite = nullptr;
    auto closeChildEnds = [&] {
        CloseIfOpen(stdinRead);
        CloseIfOpen(outputWrite);
    };
    if (options.pipeStdin) {
        if (!::CreatePipe(&stdinRead, &process_->stdinWrite, &inherited, 0)) return false;
        ::SetHandleInformation(process_->stdinWrite, HANDLE_FLAG_INHERIT, 0);
    }
    if (options.captureOutput) {
        if (!::CreatePipe(&process_->outputRead, &outputWrite, &inherited, 0)) {
            closeChildEnds();
            return false;
        }
        ::SetHandleInformation(process_->outputRead, HANDLE_FLAG_INHERIT, 0);
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    const bool redirected = options.pipeStdin || options.captureOutput;
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = options.pipeStdin ? stdinRead : ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = options.captureOutput ? outputWrite : ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = options.captureOutput ? outputWrite : ::GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, redirected ? TRUE : FALSE, 0,
                                          environment.data(), nullptr, &startup, &info);
    // The child has its own copies now; the end of output is seen only once
    // no process holds the writing end.
    closeChildEnds();
    if (!started) return false;
    ::CloseHandle(info.hThread);
    process_->process = info.hProcess;
    process_->id = info.dwProcessId;
    return true;
}

void Child::Kill(int signal) {
    if (process_->process != nullptr)
        ::TerminateProcess(process_->process, kKilledPattern | (static_cast<DWORD>(signal) & ~kKilledMask));
}

bool Child::Running() {
    return process_->process != nullptr && ::WaitForSingleObject(process_->process, 0) == WAIT_TIMEOUT;
}

bool Child::Wait(int timeoutMs, int& status) {
    status = 0;
    if (process_->process == nullptr) return false;
    bool ended = ::WaitForSingleObject(process_->process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
    if (!ended) {
        ::TerminateProcess(process_->process, kKilledPattern | 9);
        ::WaitForSingleObject(process_->process, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_->process, &code);
    status = static_cast<int>(code);
    return ended;
}

bool Child::ReadLine(int timeoutMs, std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeLine(process_->buffered, line)) {
            // The C runtime's text mode ends a child's lines with CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (process_->outputRead == nullptr || std::chrono::steady_clock::now() >= deadline) return false;
        const std::size_t before = process_->buffered.size();
        if (!process_->ReadAvailable()) return false;
        if (process_->buffered.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string Child::ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (process_->outputRead != nullptr && std::chrono::steady_clock::now() < deadline) {
        const std::size_t before = process_->buffered.size();
        if (!process_->ReadAvailable()) break;
        if (process_->buffered.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string all;
    all.swap(process_->buffered);
    return all;
}

void Child::CloseStdin() { CloseIfOpen(process_->stdinWrite); }

std::string DescribeStatus(int status) {
    const DWORD code = static_cast<DWORD>(status);
    if ((code & kKilledMask) == kKilledPattern) return "signal " + std::to_string(code & ~kKilledMask);
    if (code >= 0x80000000u) {
        char text[32];
        std::snprintf(text, sizeof text, "exception 0x%08lx", static_cast<unsigned long>(code));
        return text;
    }
    return "exit " + std::to_string(code);
}

}  // namespace Reliability
