// A second process for the doctor's table: holds an event log's lock as the
// application's writer does while it writes, through the component's own
// lock, so that the doctor meets a lock that another process holds.
// Usage: zodezazo_lock_holder LOG RELEASE
// Takes the lock of LOG, prints "held" and keeps the lock until the file
// RELEASE exists (at most a minute). Exits 2 when the lock cannot be had, 3
// on bad arguments.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "LogStore/LogLock.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zodezazo_lock_holder LOG RELEASE\n");
        return 3;
    }
    Tracking::CLogLock lock;
    Tracking::CScopedLogLock held(lock, argv[1]);
    if (!held.Owned()) {
        std::fprintf(stderr, "zodezazo_lock_holder: cannot take the lock of %s\n", argv[1]);
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::error_code error;
    for (int i = 0; i < 1200 && !std::filesystem::exists(argv[2], error); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
