#pragma once
// The peer: the same bundles in the kind of store that client telemetry
// libraries keep, SQLite in WAL mode with one row per bundle holding what the
// component delivers of it (number, record identifier, payload). A drain
// selects the oldest rows that fit a chunk, frames them exactly as the
// component does, and deletes the acknowledged rows in one transaction per
// chunk. Once the store is empty it gives its space back, as the component
// cuts its emptied log down: VACUUM rewrites the database to its few pages,
// and a checkpoint that truncates the WAL lets the file shrink (in WAL mode
// VACUUM's pages wait in the WAL until then). That was measured against the
// other two ways SQLite has, on the 16375 x 1 KiB drains at synchronous=OFF
// (ext4, one run each, 7 repetitions): auto_vacuum=FULL, which moves pages
// with every delete, made the drains of full bundles about a fifth slower
// (43-46 ms against 34-39 ms) and those of small ones no faster (11-13 ms
// against 11-14 ms); auto_vacuum=INCREMENTAL with one incremental_vacuum at
// the end took about twice as long for full bundles (70-74 ms), its last
// step alone 36 ms. A VACUUM once the store is empty was the cheapest.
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
    // Counts, then empties the store chunk by chunk and vacuums it; the
    // tally's finalCallSeconds is the VACUUM. Needs RestoreAndOpen.
    DrainTally Drain(uint32_t chunkSize);
    void Close();

    // Bytes the database file and its write-ahead log hold on disk now.
    uint64_t DatabaseBytes() const;
    uint64_t WalBytes() const;

private:
    DrainCase case_;
    std::string databasePath_;
    std::string pristinePath_;
    sqlite3* database_ = nullptr;
};

}  // namespace Bench
