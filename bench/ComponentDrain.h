#pragma once
// The component as the host drives it: one Controller, made without the COM
// module, initialised on a base folder, and the upload cycle from
// BytesLeftToUpload to E_UPLOAD_NOTHING_LEFT with every chunk read from its
// stream, as a host reads it to post it, and acknowledged.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ComRuntime/ComOwners.h"
#include "DrainTally.h"

struct IUploadStream;

namespace Bench {

class ComponentHost {
public:
    // Creates the controller and initialises it on baseFolder (with its
    // trailing separator). Throws when the controller cannot be made.
    explicit ComponentHost(const std::string& baseFolder);
    ~ComponentHost();
    ComponentHost(const ComponentHost&) = delete;
    ComponentHost& operator=(const ComponentHost&) = delete;

    // BytesLeftToUpload's answer.
    int32_t BytesLeft();
    // Makes the host's own buffer for the chunks it posts; the host's memory,
    // not the component's, so it is made before a drain is timed or counted.
    void ReserveChunkBuffer(uint32_t chunkSize);
    // Given each chunk as read from its stream and the numbers its tag
    // names; returns why the chunk is wrong, or nothing.
    using ChunkCheck = std::function<std::string(const unsigned char* chunk, uint64_t length,
                                                 const std::vector<uint32_t>& numbers)>;

    // Asks what is left, then takes chunks of chunkSize, reads each stream
    // whole and reports the chunk as delivered (status 0, no reply) until
    // nothing is left. A cycle that fails, runs more than maxChunks chunks,
    // or hands out a chunk that check refuses, ends with an error.
    DrainTally Drain(uint32_t chunkSize, uint64_t maxChunks, const ChunkCheck& check = nullptr);

    // The cycle one call at a time, for a host that times each call.
    struct TakenChunk {
        ComRuntime::UniqueBstr tag;
        std::vector<uint32_t> numbers;  // what the tag names, in its order
        uint64_t bytes = 0;             // read from the chunk's stream
        double callSeconds = 0;         // GetUploadChunk alone
    };
    // One GetUploadChunk of chunkSize, its stream read whole into the host's
    // buffer as a host reads it to post it. Empty, or why it failed; a chunk
    // with nothing in it comes back with no numbers.
    std::string TakeChunk(uint32_t chunkSize, TakenChunk& chunk);
    enum class Delivered { More, NothingLeft, Failed };
    // UploadChunkResult for tag with status 0 and no reply; callSeconds
    // receives the call's time.
    Delivered ReportDelivered(const ComRuntime::UniqueBstr& tag, double& callSeconds);

private:
    IUploadStream* stream_ = nullptr;
    std::vector<unsigned char> posted_;
};

}  // namespace Bench
