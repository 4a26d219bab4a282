#pragma once
// The peer: the same bundles in the kind of store that client telemetry
// libraries keep, SQLite in WAL mode with one row per bundle holding what the
// component delivers of it (number, record identifier, payload). A drain
// selects the oldest rows that fit a chunk, frames them exactly as the
// component does, and deletes the acknowledged rows in one transaction per
// chunk.
//
// The peer does no more than the component: secure_delete is off (some
// builds of SQLite turn it on, and then every freed page is zeroed and
// written). It runs at two durabilities: synchronous=NORMAL, the usual
// choice with WAL, which still syncs the disk at every checkpoint, and
// synchronous=OFF, which never waits for the disk, as the component does not.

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

    enum class Durability { Normal, Off };

    // Puts the database back as built and opens it, before a drain.
    void RestoreAndOpen(Durability durability);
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
