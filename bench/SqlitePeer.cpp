/*
 * Keeps a drain case's bundles in an SQLite table and times how long it takes to empty that table
 * chunk by chunk. The constructor fills the table once and copies the finished file aside;
 * RestoreAndOpen puts that copy back and leaves a connection in database_, which Drain needs and
 * Close ends. Drain frames the oldest rows into a chunk, deletes them in one transaction and
 * repeats until a round finds no rows, then shrinks the file. Setup failures throw, while failures
 * inside the drain loop come back in the tally's error.
 */
#include "SqlitePeer.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

namespace Bench {

namespace fs = std::filesystem;

namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// sqlite3_close refuses to close while a statement is not finalized, so a Statement must be
// destroyed before its Database: declare it later in the same scope.
struct DatabaseDeleter {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};
using Database = std::unique_ptr<sqlite3, DatabaseDeleter>;

// The message belongs to the latest failed call on the connection, so read it before making
// another call there.
std::string LastError(sqlite3* database) { return database != nullptr ? sqlite3_errmsg(database) : "no database"; }

bool Execute(sqlite3* database, const char* sql) {
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement Prepare(sqlite3* database, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite: ") + LastError(database));
    return Statement(statement);
}

Database Open(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a handle even when opening fails. Owning it before the check closes
    // it on the throw, after LastError has read its message.
    Database database(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite: cannot open " + path + ": " + LastError(raw));
    return database;
}

// A WAL left beside a replaced database file would be taken as that file's own, so both go
// whenever the file is replaced. Errors are dropped because neither file has to exist.
void RemoveSideFiles(const std::string& path) {
    std::error_code ignored;
    fs::remove(path + "-wal", ignored);
    fs::remove(path + "-shm", ignored);
}

}  // namespace

SqlitePeer::SqlitePeer(const fs::path& root, const DrainCase& drainCase) : case_(drainCase) {
    const std::string folder = drainCase.FolderName();
    fs::create_directories(root / folder);
    databasePath_ = (root / folder / "peer.db").string();
    pristinePath_ = (root / folder / "peer-pristine.db").string();
    // An earlier run's file would already hold the table, and CREATE TABLE would fail.
    fs::remove(databasePath_);
    RemoveSideFiles(databasePath_);

    {
        Database database = Open(databasePath_);
        // WAL mode is stored in the database file and so travels with the pristine copy;
        // RestoreAndOpen sets only the other two again. The BEGIN puts all inserts into one
        // transaction instead of a commit per row.
        if (!Execute(database.get(), "PRAGMA journal_mode=WAL") ||
            !Execute(database.get(), "PRAGMA synchronous=NORMAL") ||
            !Execute(database.get(), "PRAGMA secure_delete=OFF") ||
            !Execute(database.get(), "CREATE TABLE bundles(id INTEGER PRIMARY KEY, record BLOB, payload BLOB)") ||
            !Execute(database.get(), "BEGIN"))
            throw std::runtime_error("sqlite: " + LastError(database.get()));
        Statement insert = Prepare(database.get(), "INSERT INTO bundles(id, record, payload) VALUES(?1, ?2, ?3)");
        std::vector<unsigned char> payload(drainCase.PayloadLength());
        for (uint32_t number = 1; number <= drainCase.shape.slotCount; ++number) {
            FillPayload(number, payload.data(), static_cast<uint32_t>(payload.size()));
            char recordId[kRecordIdLength];
            FillRecordId(number, recordId);
            sqlite3_bind_int64(insert.get(), 1, number);
            // A VEK0 log keeps no record identifier, and neither does the peer.
            if (drainCase.guidMode == Tracking::GuidMode::Vek1)
                sqlite3_bind_blob(insert.get(), 2, recordId, kRecordIdLength, SQLITE_STATIC);
            else
                sqlite3_bind_null(insert.get(), 2);
            // SQLITE_STATIC makes SQLite use the buffers without copying them, so payload and
            // recordId must stay unchanged until the step below has run.
            sqlite3_bind_blob(insert.get(), 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
            if (sqlite3_step(insert.get()) != SQLITE_DONE)
                throw std::runtime_error("sqlite: " + LastError(database.get()));
            // A statement that has been stepped takes no new bindings until it is reset.
            sqlite3_reset(insert.get());
        }
        insert.reset();
        if (!Execute(database.get(), "COMMIT") || !Execute(database.get(), "PRAGMA wal_checkpoint(TRUNCATE)"))
            throw std::runtime_error("sqlite: " + LastError(database.get()));
    }
    // The last connection's close folds the WAL into the database file.
    RemoveSideFiles(databasePath_);
    fs::copy_file(databasePath_, pristinePath_, fs::copy_options::overwrite_existing);
}

SqlitePeer::~SqlitePeer() { Close(); }

void SqlitePeer::Close() {
    if (database_ != nullptr) {
        sqlite3_close(database_);
        database_ = nullptr;
    }
}

void SqlitePeer::RestoreAndOpen(Durability durability) {
    // The connection must be gone before its file is overwritten.
    Close();
    RemoveSideFiles(databasePath_);
    fs::copy_file(pristinePath_, databasePath_, fs::copy_options::overwrite_existing);
    Database database = Open(databasePath_);
    // In WAL mode NORMAL syncs at checkpoints rather than at each commit; OFF never waits for the
    // disk.
    const char* synchronous = durability == Durability::Off ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL";
    if (!Execute(database.get(), synchronous) || !Execute(database.get(), "PRAGMA secure_delete=OFF"))
        throw std::runtime_error("sqlite: " + LastError(database.get()));
    // Ownership passes to the member only once the settings took effect; on a throw above, the
    // local closes the connection and database_ stays null.
    database_ = database.release();
}

// With five bundles and chunks that hold two, the rounds take 2, 2 and 1 bundles, and a fourth,
// empty round does the shrinking: the tally then has 3 chunks and 5 bundles.
DrainTally SqlitePeer::Drain(uint32_t chunkSize) {
    DrainTally tally;
    if (database_ == nullptr) {
        tally.error = "the peer's database is not open";
        return tally;
    }
    Statement count = Prepare(database_, "SELECT count(*) FROM bundles");
    Statement select = Prepare(database_, "SELECT id, record, payload FROM bundles ORDER BY id");
    Statement remove = Prepare(database_, "DELETE FROM bundles WHERE id = ?1");

    // What is left, as the host asks first.
    const bool counted = sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int64(count.get(), 0) != 0;
    // A statement left stepping would keep VACUUM from running at the end.
    sqlite3_reset(count.get());
    if (!counted) {
        tally.error = "the peer holds no bundle";
        return tally;
    }

    // The chunk's memory as the allocator gives it, as the component's chunk
    // block is: only the pages a chunk fills are touched.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    std::vector<int64_t> ids;
    ChunkPacker packer(chunkSize);
    for (;;) {
        packer.Reset();
        ids.clear();
        bool more = false;
        int rc;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(select.get(), 0);
            // Column pointers hold only until select is stepped or reset, so the frame is written
            // before the next row is fetched.
            const auto* record = static_cast<const char*>(sqlite3_column_blob(select.get(), 1));
            if (case_.guidMode == Tracking::GuidMode::Vek1 &&
                sqlite3_column_bytes(select.get(), 1) != static_cast<int>(kRecordIdLength)) {
                tally.error = "the peer lost the record identifier of bundle " + std::to_string(id);
                return tally;
            }
            const auto* payload = static_cast<const unsigned char*>(sqlite3_column_blob(select.get(), 2));
            const auto length = static_cast<uint32_t>(sqlite3_column_bytes(select.get(), 2));
            // Read before TryAdd, this is the offset at which the new frame starts.
            const uint32_t written = packer.Written();
            if (!packer.TryAdd(static_cast<uint32_t>(id),
                               static_cast<uint32_t>(Tracking::FramePrefixSize(case_.guidMode)) + length)) {
                // The row that did not fit is not in ids, so it survives the delete and comes
                // first in the next round. The flag also tells a first row too big for an empty
                // chunk from an empty table.
                more = true;
                break;
            }
            tally.bytes +=
                WriteFrame(chunk.get() + written, case_.guidMode, static_cast<uint32_t>(id), record, payload, length);
            ids.push_back(id);
        }
        // The next step runs the query afresh from the lowest id left. It also ends the read,
        // which would otherwise stand in the way of VACUUM.
        sqlite3_reset(select.get());
        // SQLITE_ROW here means the loop stopped at a full chunk, SQLITE_DONE that the rows ran
        // out.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            tally.error = "sqlite: " + LastError(database_);
            return tally;
        }
        if (ids.empty()) {
            if (more) {
                tally.error = "a bundle does not fit the peer's chunk";
                return tally;
            }
            // Empty: the freed pages go back to the file system. In WAL mode
            // VACUUM writes the new, small database into the WAL, and the file
            // only shrinks when that is checkpointed; TRUNCATE empties the WAL
            // as well.
            const auto vacuumStart = std::chrono::steady_clock::now();
            if (!Execute(database_, "VACUUM") || !Execute(database_, "PRAGMA wal_checkpoint(TRUNCATE)"))
                tally.error = "sqlite: " + LastError(database_);
            // Covers VACUUM and checkpoint together, and is set even when one of them failed.
            tally.finalCallSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - vacuumStart).count();
            return tally;
        }

        // The server took the chunk: its rows go, in one transaction.
        if (!Execute(database_, "BEGIN")) {
            tally.error = "sqlite: " + LastError(database_);
            return tally;
        }
        for (int64_t id : ids) {
            sqlite3_bind_int64(remove.get(), 1, id);
            rc = sqlite3_step(remove.get());
            // The step's result is already in rc, so resetting before the check loses nothing and
            // readies the statement for the next id.
            sqlite3_reset(remove.get());
            if (rc != SQLITE_DONE) {
                tally.error = "sqlite: " + LastError(database_);
                return tally;
            }
        }
        if (!Execute(database_, "COMMIT")) {
            tally.error = "sqlite: " + LastError(database_);
            return tally;
        }
        // Bundles and chunks count only after the commit, whereas bytes were added as the frames
        // were written.
        tally.bundles += ids.size();
        ++tally.chunks;
    }
}

uint64_t SqlitePeer::DatabaseBytes() const {
    std::error_code missing;
    const auto size = fs::file_size(databasePath_, missing);
    return missing ? 0 : size;
}

// Gives 0 both for a WAL that was truncated and for one that does not exist.
uint64_t SqlitePeer::WalBytes() const {
    std::error_code missing;
    const auto size = fs::file_size(databasePath_ + "-wal", missing);
    return missing ? 0 : size;
}

}  // namespace Bench
