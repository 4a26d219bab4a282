#pragma once
// The peer: the same bundles in the kind of store that client telemetry
// libraries keep, SQLite in WAL mode with one row per bundle. A drain selects
// the oldest rows that fit a chunk, frames them exactly as the component
// does, and deletes the acknowledged rows in one transaction per chunk.
//
// synchronous=NORMAL, the usual choice with WAL: commits do not wait for the
// disk, as the component's own writes do not.

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchWorkload.h"
#include "DrainTally.h"

struct sqlite3;

namespace Bench {

class SqlitePeer {
public:
    // Builds the database of the case's bundles below root and keeps a pristine
    // copy of it.
    SqlitePeer(const std::filesystem::path& root, const DrainCase& drainCase);
    ~SqlitePeer();
    SqlitePeer(const SqlitePeer&) = delete;
    SqlitePeer& operator=(const SqlitePeer&) = delete;

    // Puts the database back as built and opens it, before a drain.
    void RestoreAndOpen();
    // Counts, then empties the store chunk by chunk. Needs RestoreAndOpen.
    DrainTally Drain(uint32_t chunkSize);
    void Close();

private:
    DrainCase case_;
    std::string databasePath_;
    std::string pristinePath_;
    sqlite3* database_ = nullptr;
};

}  // namespace Bench
