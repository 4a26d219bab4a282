#pragma once
// One whole upload cycle as a host runs it, the part every host test shares:
// a log written by the writer library with a settings document beside it,
// and a host that asks BytesLeftToUpload, then GetUploadChunk and
// UploadChunkResult until the component says E_UPLOAD_NOTHING_LEFT, and
// keeps what arrived. How a host comes by the object, its BSTRs and its
// streams (the runtime linked into the test, or a loaded library's exports)
// stays with each test, and so do the checks of what the record shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ComRuntime/Com.h"
#include "LogFormat/LogFormat.h"
#include "UploadController/UploadStream.h"

namespace TestSupport {

using Bytes = std::vector<unsigned char>;
using BundlesByNumber = std::map<uint32_t, Bytes>;

// A new log at logPath with an empty "set.xml" beside it: the store counts
// only beside a settings document, and its content does not matter while no
// key block is asked for. With keyPending false the log has delivered its
// key block already.
void CreateCycleLog(const std::string& logPath, Tracking::GuidMode guidMode, uint16_t slotSize, uint32_t slotCount,
                    bool keyPending, uint64_t userId);

// Adds one bundle with the writer library, as the application does; its
// number, or 0 (and a test failure) when the writer refuses it.
uint32_t WriteBundle(const std::string& logPath, Tracking::GuidMode guidMode, const Bytes& payload);

// The whole content of a stream, read from offset 0 through IStream alone.
Bytes StreamBytes(IStream* stream);

// One upload frame of a chunk.
struct ParsedFrame {
    uint32_t number = 0;
    uint64_t userId = 0;
    Bytes payload;
};
// Splits a chunk into frames of the log's form ("VEK1" for mode 1, "VEK0"
// for mode 0); false when it is not a run of whole frames of that form.
bool ParseFrames(const Bytes& chunk, Tracking::GuidMode guidMode, std::vector<ParsedFrame>& frames);

// The COM functions the host reads and frees the component's BSTRs with and
// puts the server's reply into a stream with.
struct HostCalls {
    std::function<UINT(BSTR)> stringLength;
    std::function<void(BSTR)> freeString;
    std::function<HRESULT(HGLOBAL, BOOL, IStream**)> createStreamOnHGlobal;
};

// The server's answer to one chunk: the status the host reports and the
// reply it hands on in a stream.
struct ServerAnswer {
    LONG status = 0;
    std::string reply = "OK";
};

// How the host goes through the cycle; rounds count from 0.
struct CycleScript {
    Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1;
    // The room GetUploadChunk is offered in each round.
    std::function<LONG(std::size_t round)> room = [](std::size_t) { return LONG{65536}; };
    // Offered once more in the same round when the room was too small for
    // the next frame (E_FAIL); 0 lets the E_FAIL end the cycle.
    LONG largerRoom = 0;
    std::function<ServerAnswer(std::size_t round)> answer = [](std::size_t) { return ServerAnswer{}; };
    // Called after each UploadChunkResult: the application writing on.
    std::function<void(std::size_t round)> afterResult;
    // Handed to GetUploadChunk and UploadChunkResult as they are.
    BSTR* reserved = nullptr;
    std::size_t maxRounds = 300;
};

// One round: the chunk handed out and what became of it.
struct CycleRound {
    LONG room = 0;  // offered by the call that gave the chunk
    HRESULT chunkResult = E_UNEXPECTED;
    Bytes bytes;
    std::string tag;
    bool extraOutputs = false;  // headers or a query came with the chunk
    bool wholeFrames = false;   // bytes parsed as a run of whole frames
    std::vector<ParsedFrame> frames;
    ServerAnswer answer;
    HRESULT result = E_UNEXPECTED;  // of UploadChunkResult; not called when the chunk failed
};

struct CycleRecord {
    HRESULT bytesLeftResult = E_UNEXPECTED;
    LONG bytesLeft = -1;  // before the first chunk
    std::vector<CycleRound> rounds;
    // UploadChunkResult's last answer, or the failure of the last
    // GetUploadChunk.
    HRESULT last = E_UNEXPECTED;
    // The payload of every frame that came, by bundle number (the latest
    // copy where one came twice).
    BundlesByNumber received;
};

// Runs the cycle on stream until UploadChunkResult says anything but S_OK,
// GetUploadChunk fails, or script.maxRounds have passed. Terminate is left
// to the caller.
CycleRecord RunUploadCycle(IUploadStream& stream, const HostCalls& host, const CycleScript& script);

}  // namespace TestSupport
