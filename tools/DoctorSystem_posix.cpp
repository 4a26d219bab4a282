// Linux: the log's lock is an open-file-description lock on byte 0 of the
// lock file beside the log, and the kernel lists every such lock with its
// owner's process id in /proc/locks. The registry is the component's own
// file-backed one, a single hive for the one width that the build has.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "DoctorSystem.h"
#include "Platform/NamedMutex_posix.h"

namespace Tools {

namespace {

// The command name of a process, or empty.
std::string ProcessName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string DescribeLogLockHolder(const std::string& logPath) {
    const std::string lockFile = Platform::NamedMutexFilePath(logPath.c_str());
    struct stat st {};
    if (lockFile.empty() || ::stat(lockFile.c_str(), &st) != 0) return "another process (no lock file to look at)";
    // A line: "1: OFDLCK ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>",
    // the device numbers in hexadecimal.
    char device[48];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, file, start;
        long pid = 0;
        if (!(fields >> number >> kind >> advisory >> mode >> pid >> file >> start)) continue;
        // Byte 0 is the mutex; byte 1 is the turnstile of its waiters.
        if (file != device || start != "0") continue;
        if (pid <= 0) return "another process (the system does not say which)";
        const std::string name = ProcessName(pid);
        return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
    }
    return "another process (it let go while this looked)";
}

std::vector<RegistryView> RegistryViews() { return {{"the registry of ZODEZAZO_REGISTRY", 0}}; }

std::string RegistrationFix(const RegistryView&) {
    return "register the module: ZODEZAZO_REGISTRY=<the host's registry folder> zodezazo register";
}

}  // namespace Tools
