#include "RuleFloor.h"

#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "IoLimit.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/LogLock.h"
#include "Util/ByteOrder.h"

namespace Bench {

namespace {

class FloorStore {
public:
    FloorStore(const LogFixture& fixture, FloorLock lock, const std::string& lockPath)
        : fixture_(fixture),
          settingsPath_(fixture.LogPath().substr(0, fixture.LogPath().rfind('/') + 1) + "set.xml"),
          lockKind_(lock),
          flock_(lock == FloorLock::PrivateFlock ? ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1) {}

    bool Usable() const { return lockKind_ == FloorLock::LogLock || flock_.get() >= 0; }

    // What is left: the header and, the first time, the whole index.
    bool Count(bool readIndex, bool shorten) {
        struct stat settings {};
        if (::stat(settingsPath_.c_str(), &settings) != 0) return false;
        return Operation(shorten ? O_RDWR : O_RDONLY, [&](int fd) {
            if (readIndex) {
                const uint32_t entries = (fixture_.DataOffset() - fixture_.IndexOffset()) / 4;
                index_.resize(entries);
                const auto bytes = static_cast<ssize_t>(4 * static_cast<std::size_t>(entries));
                if (::pread(fd, index_.data(), static_cast<std::size_t>(bytes), fixture_.IndexOffset()) != bytes)
                    return false;
            }
            if (!shorten) return true;
            // The emptied log keeps its header, its index and its first slot.
            const off_t used = static_cast<off_t>(fixture_.DataOffset()) + fixture_.Case().shape.slotSize;
            struct stat status {};
            if (::fstat(fd, &status) != 0) return false;
            return status.st_size <= used || ::ftruncate(fd, used) == 0;
        });
    }

    // The slot size: the header alone.
    bool BundleSize() {
        return Operation(O_RDONLY, [](int) { return true; });
    }

    bool HandOut(uint64_t firstSlot, uint32_t count, unsigned char* chunk, uint32_t chunkSize, uint64_t& bytes) {
        return Operation(O_RDONLY, [&](int fd) {
            return ReadChunkSlots(fd, fixture_, firstSlot, count, chunk, chunkSize, bytes);
        });
    }

    bool Acknowledge(uint64_t firstSlot, uint32_t count) {
        return Operation(O_RDWR, [&](int fd) {
            zeros_.assign(4 * static_cast<std::size_t>(count), 0);
            const auto indexBytes = static_cast<ssize_t>(zeros_.size());
            if (::pwrite(fd, zeros_.data(), zeros_.size(),
                         static_cast<off_t>(fixture_.IndexOffset() + 4 * firstSlot)) != indexBytes)
                return false;
            unsigned char counter[4];
            Tracking::EncodeFixed32(counter, Tracking::DecodeFixed32(header_ + Tracking::kOffsetChangeCounter) + 1);
            return ::pwrite(fd, counter, 4, Tracking::kOffsetChangeCounter) == 4;
        });
    }

private:
    // One locked operation: lock, open, header, body, close, unlock.
    template <typename Body>
    bool Operation(int openFlags, Body body) {
        if (!Lock()) return false;
        FileDescriptor log(::open(fixture_.LogPath().c_str(), openFlags | O_CLOEXEC));
        bool ok = log.get() >= 0 &&
                  ::pread(log.get(), header_, sizeof header_, 0) == static_cast<ssize_t>(sizeof header_) &&
                  body(log.get());
        ok = log.close() && ok;
        Unlock();
        return ok;
    }

    bool Lock() {
        if (lockKind_ == FloorLock::PrivateFlock) return ::flock(flock_.get(), LOCK_EX) == 0;
        return logLock_.Acquire(fixture_.LogPath().c_str()) == Tracking::LogLockResult::Obtained;
    }
    void Unlock() {
        if (lockKind_ == FloorLock::PrivateFlock)
            ::flock(flock_.get(), LOCK_UN);
        else
            logLock_.Release();
    }

    const LogFixture& fixture_;
    const std::string settingsPath_;
    const FloorLock lockKind_;
    FileDescriptor flock_;
    Tracking::CLogLock logLock_;
    unsigned char header_[Tracking::kLogHeaderSize] = {};
    std::vector<uint32_t> index_;
    std::vector<unsigned char> zeros_;
};

}  // namespace

DrainTally DrainAtFloor(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize,
                        FloorLock lock, const std::string& lockPath) {
    DrainTally tally;
    if (plan.empty()) {
        tally.error = "no bundle fits a chunk";
        return tally;
    }
    FloorStore store(fixture, lock, lockPath);
    if (!store.Usable()) {
        tally.error = "cannot open the lock file " + lockPath;
        return tally;
    }
    if (!store.Count(true, false) || !store.BundleSize()) {
        tally.error = "the floor could not read " + fixture.LogPath();
        return tally;
    }
    std::vector<unsigned char> chunk(chunkSize);
    uint64_t firstSlot = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const uint32_t count = plan[i];
        if (!store.HandOut(firstSlot, count, chunk.data(), chunkSize, tally.bytes)) {
            tally.error = "the floor could not read a chunk";
            return tally;
        }
        const bool last = i + 1 == plan.size();
        const auto resultStart = std::chrono::steady_clock::now();
        if (!store.Acknowledge(firstSlot, count) || !store.Count(false, last)) {
            tally.error = "the floor could not acknowledge a chunk";
            return tally;
        }
        if (last)
            tally.finalCallSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - resultStart).count();
        firstSlot += count;
        tally.bundles += count;
        ++tally.chunks;
    }
    return tally;
}

}  // namespace Bench
