#include "IoLimit.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace Bench {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

DrainTally DrainAtLimit(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize) {
    DrainTally tally;
    if (plan.empty()) {
        tally.error = "no bundle fits a chunk";
        return tally;
    }
    FileDescriptor file(::open(fixture.LogPath().c_str(), O_RDWR | O_CLOEXEC));
    if (file.Get() < 0) {
        tally.error = "cannot open " + fixture.LogPath();
        return tally;
    }
    const uint64_t slotSize = fixture.Case().shape.slotSize;
    std::vector<unsigned char> chunk(chunkSize);
    const std::vector<unsigned char> zeros(4 * static_cast<std::size_t>(*std::max_element(plan.begin(), plan.end())));

    const uint32_t bundleBytes = SlotPrefixSize(fixture.Case().guidMode) + fixture.Case().PayloadLength();
    const bool sparse = slotSize - bundleBytes > kSparseGap;

    uint64_t firstSlot = 0;
    for (uint32_t count : plan) {
        uint64_t offset = fixture.DataOffset() + firstSlot * slotSize;
        const uint64_t end = offset + count * slotSize;
        for (uint32_t i = 0; sparse && i < count; ++i) {
            const ssize_t got =
                ::pread(file.Get(), chunk.data(), bundleBytes, static_cast<off_t>(offset + i * slotSize));
            if (got != static_cast<ssize_t>(bundleBytes)) {
                tally.error = "read failed";
                return tally;
            }
            tally.bytes += bundleBytes;
        }
        while (!sparse && offset < end) {
            const auto wanted = static_cast<std::size_t>(std::min<uint64_t>(chunkSize, end - offset));
            const ssize_t got = ::pread(file.Get(), chunk.data(), wanted, static_cast<off_t>(offset));
            if (got < 0) {
                tally.error = "read failed";
                return tally;
            }
            tally.bytes += static_cast<uint64_t>(got);
            if (static_cast<std::size_t>(got) < wanted) break;  // the file ends inside the last slot
            offset += wanted;
        }
        const std::size_t indexBytes = 4 * static_cast<std::size_t>(count);
        if (::pwrite(file.Get(), zeros.data(), indexBytes, static_cast<off_t>(fixture.IndexOffset() + 4 * firstSlot)) !=
            static_cast<ssize_t>(indexBytes)) {
            tally.error = "index write failed";
            return tally;
        }
        firstSlot += count;
        tally.bundles += count;
        ++tally.chunks;
    }
    return tally;
}

}  // namespace Bench
