// receive: the reference receiver over raw chunk copies on disk.

#include <iostream>

#include "Receiver.h"
#include "SystemCommands.h"
#include "ToolSupport.h"
#include "Toolkit.h"

namespace Tools {

namespace {

// A chunk is at most what the host offers in one request; the component's
// own limit is a signed 32-bit size, but no real chunk comes near this.
constexpr uint64_t kChunkFileLimit = 256ull << 20;

}  // namespace

int Receive(const std::vector<std::string>& chunkPaths, const std::string& keyPath, std::ostream& out) {
    if (chunkPaths.empty()) throw ToolError("name at least one chunk file");
    std::string error;
    const std::optional<ReceiverKey> key = ReceiverKey::FromPemFile(keyPath, error);
    if (!key) throw ToolError(error);

    std::size_t failed = 0;
    for (const std::string& path : chunkPaths) {
        const std::vector<unsigned char> bytes = ReadWholeFile(path, kChunkFileLimit, "chunk");
        const ReceivedChunk chunk = ReceiveChunk(bytes, *key);
        PrintReceivedChunk(chunk, out, path);
        if (!chunk.ok) ++failed;
    }
    if (failed != 0) {
        throw ToolError(std::to_string(failed) + " of " + std::to_string(chunkPaths.size()) + " chunk" +
                        (chunkPaths.size() == 1 ? "" : "s") + " did not decode");
    }
    return kExitOk;
}

ReceiveCommand::ReceiveCommand(CLI::App& app) {
    command_ = app.add_subcommand("receive", "decode raw chunk copies as the server does");
    command_->add_option("chunks", chunks_, "upload_chunk_*.bin files")->required();
    command_->add_option("--key", keyPath_, "the receiver's RSA private key (PEM)")->required();
}

std::optional<int> ReceiveCommand::Run() const {
    if (!*command_) return std::nullopt;
    return Receive(chunks_, keyPath_, std::cout);
}

}  // namespace Tools
