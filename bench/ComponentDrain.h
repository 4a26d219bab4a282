#pragma once
// The component as the host drives it: one Controller, made without the COM
// module, initialised on a base folder, and the upload cycle from
// BytesLeftToUpload to E_UPLOAD_NOTHING_LEFT with every chunk acknowledged.

#include <cstdint>
#include <string>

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
    // Asks what is left, then takes chunks of chunkSize and reports each as
    // delivered (status 0, no reply) until nothing is left. A cycle that
    // fails, or runs more than maxChunks chunks, ends with an error.
    DrainTally Drain(uint32_t chunkSize, uint64_t maxChunks);

private:
    IUploadStream* stream_ = nullptr;
};

}  // namespace Bench
