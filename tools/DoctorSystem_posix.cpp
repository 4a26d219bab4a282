// Linux: the log's lock is an open-file-description lock on byte 0 of the
// lock file beside the log, and the kernel lists each such lock in the
// fdinfo of the descriptors that hold it. The registry is the component's own
// file-backed one, a single hive for the one width that the build has.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DoctorSystem.h"
#include "Platform/NamedMutex_posix.h"

namespace Tools {

namespace {

namespace fs = std::filesystem;

// The command name of a process, or empty.
std::string ProcessName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whether a lock line ("1: OFDLCK ADVISORY WRITE <pid> <major>:<minor>:<inode>
// <start> <end>") covers byte 0 of the file named by device.
bool HoldsByteZero(const std::string& line, const std::string& device) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, file, start;
    // Byte 0 is the mutex; byte 1 is the turnstile of its waiters.
    return static_cast<bool>(fields >> number >> kind >> advisory >> mode >> pid >> file >> start) &&
           file == device && start == "0";
}

// The processes that own a lock on byte 0 of the file: /proc/locks says that
// the file is locked, but gives an open file description's lock no process
// id (-1), so the holder is the process with a descriptor whose fdinfo lists
// the lock. Only processes this user may look into are seen.
std::vector<long> HoldersOf(const std::string& device) {
    std::vector<long> holders;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pidText = process->path().filename().string();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code inner;
        for (fs::directory_iterator fd(process->path() / "fdinfo", inner), last; !inner && fd != last;
             fd.increment(inner)) {
            std::ifstream info(fd->path());
            bool holds = false;
            for (std::string line; !holds && std::getline(info, line);)
                holds = line.rfind("lock:", 0) == 0 && HoldsByteZero(line.substr(5), device);
            if (holds) {
                holders.push_back(std::stol(pidText));
                break;
            }
        }
    }
    return holders;
}

}  // namespace

std::string DescribeLogLockHolder(const std::string& logPath) {
    const std::string lockFile = Platform::NamedMutexFilePath(logPath.c_str());
    struct stat st {};
    if (lockFile.empty() || ::stat(lockFile.c_str(), &st) != 0) return "another process (no lock file to look at)";
    char device[48];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::vector<long> holders = HoldersOf(device);
    if (holders.empty()) return "a process that this user may not look into (or one that let go meanwhile)";
    std::string text;
    for (const long pid : holders) {
        const std::string name = ProcessName(pid);
        text += (text.empty() ? "process " : ", process ") + std::to_string(pid);
        if (!name.empty()) text += " (" + name + ")";
    }
    return text;
}

std::vector<RegistryView> RegistryViews() { return {{"the registry of ZODEZAZO_REGISTRY", 0}}; }

std::string RegistrationFix(const RegistryView&) {
    return "register the module: ZODEZAZO_REGISTRY=<the host's registry folder> zodezazo register";
}

}  // namespace Tools
