#pragma once
// The host's side of IUploadStream: the calling order the upload agent keeps.
//   Initialize (reserved = the base folder), BytesLeftToUpload, then
//   GetUploadChunk / post / UploadChunkResult until E_UPLOAD_NOTHING_LEFT,
//   Terminate, Release.
// How a chunk travels is the caller's: a function that posts it and returns
// the upload status and the server's reply.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ComRuntime/Com.h"
#include "UploadController/UploadStream.h"

namespace Tools {

// What the transport made of one chunk: status 0 when the server answered,
// with its reply; any other status when the chunk was not delivered.
struct PostResult {
    LONG status = 1;
    std::string reply;
    std::string failure;  // why not delivered, one line (status != 0)
};

using PostChunk = std::function<PostResult(std::span<const unsigned char> chunk, const std::string& contentTag)>;

struct HostCycleOptions {
    std::string baseFolder;
    uint32_t maxChunk = 16384;
    // Failed posts of one chunk in a row before the cycle gives up.
    uint32_t retries = 3;
    // Chunks at most; a server that asks for the key block after every chunk
    // would otherwise keep the cycle going for ever.
    uint64_t maxChunks = 1000000;
    // Called after Initialize and after every chunk with BytesLeftToUpload.
    std::function<void(LONG bytesLeft)> progress;
};

struct HostCycleReport {
    bool completed = false;     // UploadChunkResult said E_UPLOAD_NOTHING_LEFT, or nothing was there
    std::string error;          // why not, one line
    LONG initialBytesLeft = 0;
    uint64_t chunks = 0;        // chunks handed out by GetUploadChunk
    uint64_t delivered = 0;     // of them, posted with status 0
    uint64_t bytes = 0;         // bytes of the delivered chunks
    uint64_t failedPosts = 0;
};

// Runs one whole cycle on stream; Terminate is called in every case, the
// release of the object stays with the caller.
HostCycleReport RunHostCycle(IUploadStream& stream, const HostCycleOptions& options, const PostChunk& post);

// The stream's bytes from its start; false when it cannot be read whole.
bool ReadWholeStream(IStream& stream, std::vector<unsigned char>& bytes);

}  // namespace Tools
