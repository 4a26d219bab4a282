#pragma once
// The component as the host drives it: one Controller, made without the COM
// module, initialised on a base folder, and the upload cycle from
// BytesLeftToUpload to E_UPLOAD_NOTHING_LEFT with every chunk read from its
// stream, as a host reads it to post it, and acknowledged.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

private:
    IUploadStream* stream_ = nullptr;
    std::vector<unsigned char> posted_;
};

}  // namespace Bench
