#pragma once
// One application's handle on the log of an installation: the writer's rules
// behind the kit's C functions, with the reasons for a refusal told apart
// before anything is written, so that bad input changes no file.

#include <cstdint>
#include <memory>
#include <mutex>

#include "AppKit/zodezazo_app.h"
#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "LogStore/LogLock.h"
#include "LogStore/LogPlacement.h"

namespace Tracking {

class CAppLog {
public:
    CAppLog();
    ~CAppLog();
    CAppLog(const CAppLog&) = delete;
    CAppLog& operator=(const CAppLog&) = delete;

    // Finds the log of the base folder and checks what stands at its name.
    zodezazo_result Open(const char* baseFolder);

    const char* LogPath() const { return placement_.logPath; }
    Tracking::GuidMode GuidMode() const { return placement_.guidMode; }

    zodezazo_result AddBundle(const unsigned char* payload, uint32_t length, const unsigned char* recordId,
                              uint32_t& number);
    zodezazo_result ReadStatus(uint32_t& flags);
    void SetDurable(bool durable);
    zodezazo_result ClearStatus(uint32_t flags);

private:
    // Whether a bundle of length bytes can go into the log as it is now, or
    // into the one the settings would make: the reason it cannot, or OK.
    zodezazo_result CheckBundleFits(uint32_t length);
    // Runs use on the log's header, read under the log's lock, which stays
    // held while use runs.
    template <typename Use>
    zodezazo_result WithLockedHeader(Use use);

    // Serialises the threads of one process on this handle: the writer's
    // index snapshot and the lock's depth are this object's own.
    std::mutex mutex_;
    LogPlacement placement_;
    CLogLock lock_;
    std::unique_ptr<CLogWriter> writer_;
};

// The header the writer gives a new log of this geometry; false when the
// format cannot hold it. The kit's one way to the writer's rule for it.
bool NewLogHeader(Tracking::GuidMode guidMode, const LogGeometry& geometry, LogHeader& header);

// What stands at the log's name: OK for a log of the GUID mode (header
// filled), ZODEZAZO_E_NOT_FOUND when nothing does, or the reason it is no
// such log.
zodezazo_result InspectLogFile(const char* logPath, Tracking::GuidMode guidMode, LogHeader& header);

// The folder part of path, without its last separator, into out.
bool FolderOf(const char* path, char* out, std::size_t capacity);

// base followed by a separator unless it ends in one: the form in which the
// placement rule takes a folder.
bool FolderWithSeparator(const char* base, char* out, std::size_t capacity);

}  // namespace Tracking
