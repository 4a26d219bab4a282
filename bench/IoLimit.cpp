#include "IoLimit.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "FileDescriptor.h"

namespace Bench {

bool ReadChunkSlots(int fd, const LogFixture& fixture, uint64_t firstSlot, uint32_t count, unsigned char* chunk,
                    uint32_t chunkSize, uint64_t& bytes) {
    const uint64_t slotSize = fixture.Case().shape.slotSize;
    const uint32_t bundleBytes = static_cast<uint32_t>(Tracking::SlotPrefixSize(fixture.Case().guidMode)) +
                                 fixture.Case().PayloadLength();
    const bool sparse = slotSize - bundleBytes > kSparseGap;
    uint64_t offset = fixture.DataOffset() + firstSlot * slotSize;
    if (sparse) {
        for (uint32_t i = 0; i < count; ++i) {
            const ssize_t got = ::pread(fd, chunk, bundleBytes, static_cast<off_t>(offset + i * slotSize));
            if (got != static_cast<ssize_t>(bundleBytes)) return false;
            bytes += bundleBytes;
        }
        return true;
    }
    const uint64_t end = offset + count * slotSize;
    while (offset < end) {
        const auto wanted = static_cast<std::size_t>(std::min<uint64_t>(chunkSize, end - offset));
        const ssize_t got = ::pread(fd, chunk, wanted, static_cast<off_t>(offset));
        if (got < 0) return false;
        bytes += static_cast<uint64_t>(got);
        if (static_cast<std::size_t>(got) < wanted) break;  // the file ends inside the last slot
        offset += wanted;
    }
    return true;
}

DrainTally DrainAtLimit(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize) {
    DrainTally tally;
    if (plan.empty()) {
        tally.error = "no bundle fits a chunk";
        return tally;
    }
    FileDescriptor file(::open(fixture.LogPath().c_str(), O_RDWR | O_CLOEXEC));
    if (file.get() < 0) {
        tally.error = "cannot open " + fixture.LogPath();
        return tally;
    }
    std::vector<unsigned char> chunk(chunkSize);
    const std::vector<unsigned char> zeros(4 * static_cast<std::size_t>(*std::max_element(plan.begin(), plan.end())));

    uint64_t firstSlot = 0;
    for (uint32_t count : plan) {
        if (!ReadChunkSlots(file.get(), fixture, firstSlot, count, chunk.data(), chunkSize, tally.bytes)) {
            tally.error = "read failed";
            return tally;
        }
        const std::size_t indexBytes = 4 * static_cast<std::size_t>(count);
        if (::pwrite(file.get(), zeros.data(), indexBytes, static_cast<off_t>(fixture.IndexOffset() + 4 * firstSlot)) !=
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
