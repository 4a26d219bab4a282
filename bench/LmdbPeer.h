#pragma once
// The second peer: the same bundles in LMDB, a memory-mapped B+tree, one
// entry per bundle keyed by its number and holding what the component
// delivers of it (record identifier, payload). A drain reads the oldest
// entries that fit a chunk in one read transaction, frames them exactly as
// the component does, and deletes them in one write transaction per
// acknowledgement.
//
// The environment is opened with MDB_NOSYNC: commits never wait for the
// disk, as the component does not. LMDB never makes its file smaller; freed
// pages only go to its own free list. The compacting variant gives the space
// back as the component does once the store is empty: a compacting copy
// (mdb_env_copy2 with MDB_CP_COMPACT) that then replaces the original, and
// the environment opened again on it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchWorkload.h"
#include "DrainTally.h"

struct MDB_env;

namespace Bench {

class LmdbPeer {
public:
    // Builds the store of the case's bundles below root and keeps a pristine
    // copy of it.
    LmdbPeer(const std::filesystem::path& root, const DrainCase& drainCase);
    ~LmdbPeer();
    LmdbPeer(const LmdbPeer&) = delete;
    LmdbPeer& operator=(const LmdbPeer&) = delete;

    enum class SpaceReturn { None, CompactingCopy };

    // Puts the store back as built and opens it, before a drain.
    void RestoreAndOpen();
    // Counts, then empties the store chunk by chunk; with CompactingCopy the
    // emptied store is then replaced by its compacted copy, and the tally's
    // finalCallSeconds is that step. Needs RestoreAndOpen.
    DrainTally Drain(uint32_t chunkSize, SpaceReturn spaceReturn);
    void Close();

    // Bytes the data file holds on disk now.
    uint64_t DataBytes() const;

private:
    void Open();

    DrainCase case_;
    std::string dataPath_;
    std::string pristinePath_;
    MDB_env* env_ = nullptr;
    unsigned int dbi_ = 0;  // the main database (MDB_dbi)
};

}  // namespace Bench
