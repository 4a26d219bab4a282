#include "RuleFloor.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "IoLimit.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/IndexCache.h"
#include "LogStore/LogLock.h"
#include "Platform/FileSystem.h"
#include "UploadController/Diagnostics.h"
#include "Util/ByteOrder.h"

namespace Bench {

namespace {

class FloorStore {
public:
    // The settings lie beside the log: "/a/b/events.log" gives "/a/b/set.xml", and a bare file
    // name gives "set.xml". The lock file is opened here, once, so that its opening is not paid
    // again by each operation.
    FloorStore(const LogFixture& fixture, FloorLock lock, const std::string& lockPath)
        : fixture_(fixture),
          settingsPath_(fixture.LogPath().substr(0, fixture.LogPath().rfind('/') + 1) + "set.xml"),
          lockKind_(lock),
          flock_(lock == FloorLock::PrivateFlock ? ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1) {}

    bool Usable() const { return lockKind_ == FloorLock::LogLock || flock_.get() >= 0; }

    // What is left: the header and, when the log is not the one read last,
    // the whole index.
    bool Count() {
        if (!SettingsPresent()) return false;
        return Operation(Access::Read, [](int) { return true; });
    }

    // The slot size: the header alone.
    bool BundleSize() {
        return Operation(Access::Read, [](int) { return true; });
    }

    // The chunk's slots under the lock; then, as the controller does for
    // every chunk it hands out, the raw-copy option from the user's options
    // file, outside the lock.
    bool HandOut(uint64_t firstSlot, uint32_t count, unsigned char* chunk, uint32_t chunkSize, uint64_t& bytes) {
        if (!Operation(Access::Read, [&](int fd) {
                return ReadChunkSlots(fd, fixture_, firstSlot, count, chunk, chunkSize, bytes);
            }))
            return false;
        char optionsPath[Tracking::kOptionsBufferSize];
        // As for the component, a user folder that cannot be found means
        // no options file, and so no raw copy: the lookup is the work.
        if (SUCCEEDED(Tracking::GetOptionsFilePath(optionsPath, sizeof optionsPath)))
            rawCopies_ += Tracking::ReadRawOutputOption(optionsPath) ? 1 : 0;
        return true;
    }

    // Chunks for which the options asked for a raw copy (none in the benchmark).
    uint64_t RawCopiesAsked() const { return rawCopies_; }
    // How often the whole index was read: once in a drain of an idle log.
    uint64_t IndexReads() const { return indexReads_; }

    // A chunk's result: the acknowledgement and the count after it share one
    // hold of the lock, as the component's do; the last one also cuts the
    // emptied log down.
    bool AcknowledgeAndCount(uint64_t firstSlot, uint32_t count, bool shorten) {
        if (!SettingsPresent()) return false;
        return Operation(Access::Update, [&](int fd) {
            zeros_.assign(4 * static_cast<std::size_t>(count), 0);
            const auto indexBytes = static_cast<ssize_t>(zeros_.size());
            if (::pwrite(fd, zeros_.data(), zeros_.size(),
                         static_cast<off_t>(fixture_.IndexOffset() + 4 * firstSlot)) != indexBytes)
                return false;
            const Tracking::HeaderWordBytes counter = Tracking::EncodeHeaderWord(
                Tracking::LogHeaderWord::ChangeCounter,
                Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::ChangeCounter, header_) + 1);
            if (::pwrite(fd, counter.bytes, sizeof counter.bytes, static_cast<off_t>(counter.offset)) !=
                static_cast<ssize_t>(sizeof counter.bytes))
                return false;
            // The floor's own change: the index it holds still stands.
            std::memcpy(lastHeader_ + counter.offset, counter.bytes, sizeof counter.bytes);
            if (!shorten) return true;
            // The emptied log keeps its header, its index and its first slot;
            // its length is the one the identity check just took.
            const uint64_t used = fixture_.DataOffset() + uint64_t{fixture_.Case().shape.slotSize};
            return lastSize_ <= used || ::ftruncate(fd, static_cast<off_t>(used)) == 0;
        });
    }

private:
    using Access = Platform::RegularFile::Access;

    // A count looks for the settings document beside the log first.
    bool SettingsPresent() const {
        struct stat settings {};
        return ::stat(settingsPath_.c_str(), &settings) == 0;
    }

    // One locked operation: lock, open (with the opened file's status, as
    // the store opens the log), header, identity check, body, close, unlock.
    template <typename Body>
    bool Operation(Access access, Body body) {
        if (!Lock()) return false;
        Platform::RegularFile opened;
        Platform::FileStatus status;
        const bool open = static_cast<bool>(opened.Open(fixture_.LogPath().c_str(), access, &status));
        FileDescriptor log(open ? opened.Release() : -1);
        bool ok = log.get() >= 0 &&
                  ::pread(log.get(), header_, sizeof header_, 0) == static_cast<ssize_t>(sizeof header_) &&
                  CheckIdentity(log.get(), status) && body(log.get());
        ok = log.close() && ok;
        Unlock();
        return ok;
    }

    // The log is the one read last when its file, its length and its header
    // bytes are (the header as read then, or as the floor itself wrote it
    // since): then the index read then still stands. Anything else is read
    // afresh. The floor's shortening comes last.
    bool CheckIdentity(int fd, const Platform::FileStatus& status) {
        const Tracking::FileId file = Tracking::FileId::Of(status);
        if (indexKnown_ && file == lastFile_ && status.size == lastSize_ &&
            std::memcmp(header_, lastHeader_, sizeof header_) == 0)
            return true;
        const uint32_t entries = (fixture_.DataOffset() - fixture_.IndexOffset()) / 4;
        index_.resize(entries);
        const auto bytes = static_cast<ssize_t>(4 * static_cast<std::size_t>(entries));
        if (::pread(fd, index_.data(), static_cast<std::size_t>(bytes), fixture_.IndexOffset()) != bytes)
            return false;
        lastFile_ = file;
        lastSize_ = status.size;
        std::memcpy(lastHeader_, header_, sizeof header_);
        indexKnown_ = true;
        ++indexReads_;
        return true;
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
    bool indexKnown_ = false;
    unsigned char lastHeader_[Tracking::kLogHeaderSize] = {};
    Tracking::FileId lastFile_;
    uint64_t lastSize_ = 0;
    uint64_t indexReads_ = 0;
    uint64_t rawCopies_ = 0;
    // Kept between calls so that a later acknowledgement of no more slots needs no new allocation.
    std::vector<unsigned char> zeros_;
};

}  // namespace

DrainTally DrainAtFloor(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize,
                        FloorLock lock, const std::string& lockPath, std::vector<unsigned char>& posted) {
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
    if (!store.Count() || !store.BundleSize()) {
        tally.error = "the floor could not read " + fixture.LogPath();
        return tally;
    }
    // The store's memory for a chunk, left as the allocator gives it, as the
    // component's chunk block is: only the pages a chunk fills are touched.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    if (posted.size() < chunkSize) posted.assign(chunkSize, 0);
    const uint32_t frameSize = fixture.Case().FrameSize();
    uint64_t firstSlot = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const uint32_t count = plan[i];
        if (!store.HandOut(firstSlot, count, chunk.get(), chunkSize, tally.bytes)) {
            tally.error = "the floor could not read a chunk";
            return tally;
        }
        // The host reads the chunk's stream into its own buffer to post it:
        // as many bytes as the component's chunk of these bundles holds.
        std::memcpy(posted.data(), chunk.get(), static_cast<std::size_t>(count) * frameSize);
        const bool last = i + 1 == plan.size();
        const auto resultStart = std::chrono::steady_clock::now();
        if (!store.AcknowledgeAndCount(firstSlot, count, last)) {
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
    // An idle log is read once; a second read would be work the floor should
    // not have done, and the options of the benchmark ask for no raw copy.
    if (store.IndexReads() != 1)
        tally.error = "the floor read the index " + std::to_string(store.IndexReads()) + " times";
    else if (store.RawCopiesAsked() != 0)
        tally.error = "the options file asks for raw chunk copies";
    return tally;
}

}  // namespace Bench
