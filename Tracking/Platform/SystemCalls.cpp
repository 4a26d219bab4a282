// The table of system calls and the operations that reach the mutex through
// it; the file operations reach it in FileSystem.cpp.

#include "Platform/SystemCalls.h"

#include "Platform/FileDescriptor.h"

namespace Platform {

namespace {

constexpr SystemCalls kNativeSystemCalls{
    &Descriptors::Open,      &Descriptors::CreateNew, &Descriptors::Status,       &Descriptors::ReadUpTo,
    &Descriptors::WriteAt,   &Descriptors::Truncate,  &Descriptors::Flush,        &Descriptors::Close,
    &NamedMutex::WaitOnSystem, &NamedMutex::ReleaseOnSystem,
};

}  // namespace

// Constant-initialized, so that a file opened by another static object's
// constructor already finds it filled.
constinit SystemCalls g_systemCalls = kNativeSystemCalls;

const SystemCalls& NativeSystemCalls() { return kNativeSystemCalls; }

const SystemCalls& CurrentSystemCalls() { return g_systemCalls; }

SystemCalls SwapSystemCalls(const SystemCalls& calls) {
    const SystemCalls previous = g_systemCalls;
    g_systemCalls = calls;
    return previous;
}

WaitResult NamedMutex::Wait(uint32_t timeoutMilliseconds) { return g_systemCalls.waitMutex(state_, timeoutMilliseconds); }

void NamedMutex::Release() { g_systemCalls.releaseMutex(state_); }

}  // namespace Platform
