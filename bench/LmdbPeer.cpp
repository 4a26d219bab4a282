#include "LmdbPeer.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <lmdb.h>

namespace Bench {

namespace fs = std::filesystem;

namespace {

// Room for the largest case (1024 bundles of 64 KiB) several times over; the
// map is address space only, the file grows with what is written.
constexpr std::size_t kMapSize = 1024u * 1024u * 1024u;

void Check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) throw std::runtime_error(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
}

struct TxnAborter {
    void operator()(MDB_txn* txn) const { mdb_txn_abort(txn); }
};
using Txn = std::unique_ptr<MDB_txn, TxnAborter>;

struct CursorCloser {
    void operator()(MDB_cursor* cursor) const { mdb_cursor_close(cursor); }
};
using Cursor = std::unique_ptr<MDB_cursor, CursorCloser>;

// The bundle number in the key's own byte order, as MDB_INTEGERKEY wants it.
MDB_val KeyOf(unsigned int& number) { return MDB_val{sizeof number, &number}; }

std::string Message(int rc) { return std::string("lmdb: ") + mdb_strerror(rc); }

MDB_dbi OpenMain(MDB_env* env) {
    MDB_txn* raw = nullptr;
    Check(mdb_txn_begin(env, nullptr, 0, &raw), "begin");
    Txn txn(raw);
    MDB_dbi dbi = 0;
    Check(mdb_dbi_open(txn.get(), nullptr, MDB_INTEGERKEY, &dbi), "open the database");
    Check(mdb_txn_commit(txn.release()), "commit");
    return dbi;
}

}  // namespace

LmdbPeer::LmdbPeer(const fs::path& root, const DrainCase& drainCase) : case_(drainCase) {
    const fs::path folder = root / drainCase.FolderName();
    fs::create_directories(folder);
    dataPath_ = (folder / "peer.mdb").string();
    pristinePath_ = (folder / "peer-pristine.mdb").string();
    fs::remove(dataPath_);
    fs::remove(dataPath_ + "-lock");

    Open();
    {
        MDB_txn* raw = nullptr;
        Check(mdb_txn_begin(env_, nullptr, 0, &raw), "begin");
        Txn txn(raw);
        const std::size_t recordBytes = drainCase.guidMode == Tracking::GuidMode::Vek1 ? kRecordIdLength : 0;
        std::vector<unsigned char> value(recordBytes + drainCase.PayloadLength());
        for (unsigned int number = 1; number <= drainCase.shape.slotCount; ++number) {
            // A VEK0 log keeps no record identifier, and neither does the peer.
            if (recordBytes != 0) {
                char recordId[kRecordIdLength];
                FillRecordId(number, recordId);
                std::memcpy(value.data(), recordId, kRecordIdLength);
            }
            FillPayload(number, value.data() + recordBytes, drainCase.PayloadLength());
            MDB_val key = KeyOf(number);
            MDB_val data{value.size(), value.data()};
            Check(mdb_put(txn.get(), dbi_, &key, &data, MDB_APPEND), "put");
        }
        Check(mdb_txn_commit(txn.release()), "commit");
    }
    Close();
    fs::copy_file(dataPath_, pristinePath_, fs::copy_options::overwrite_existing);
}

LmdbPeer::~LmdbPeer() { Close(); }

void LmdbPeer::Open() {
    Close();
    MDB_env* env = nullptr;
    Check(mdb_env_create(&env), "create");
    int rc = mdb_env_set_mapsize(env, kMapSize);
    if (rc == MDB_SUCCESS) rc = mdb_env_open(env, dataPath_.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644);
    if (rc != MDB_SUCCESS) {
        mdb_env_close(env);
        Check(rc, "open");
    }
    env_ = env;
    dbi_ = OpenMain(env_);
}

void LmdbPeer::Close() {
    if (env_ != nullptr) {
        mdb_env_close(env_);
        env_ = nullptr;
    }
}

void LmdbPeer::RestoreAndOpen() {
    Close();
    fs::copy_file(pristinePath_, dataPath_, fs::copy_options::overwrite_existing);
    Open();
}

uint64_t LmdbPeer::DataBytes() const {
    std::error_code missing;
    const auto size = fs::file_size(dataPath_, missing);
    return missing ? 0 : size;
}

DrainTally LmdbPeer::Drain(uint32_t chunkSize, SpaceReturn spaceReturn) {
    DrainTally tally;
    if (env_ == nullptr) {
        tally.error = "the peer's store is not open";
        return tally;
    }
    // One read transaction handle, renewed for every chunk and reset after it.
    MDB_txn* rawRead = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rawRead); rc != MDB_SUCCESS) {
        tally.error = Message(rc);
        return tally;
    }
    Txn read(rawRead);

    // What is left, as the host asks first.
    MDB_stat stat{};
    if (int rc = mdb_stat(read.get(), dbi_, &stat); rc != MDB_SUCCESS || stat.ms_entries == 0) {
        tally.error = rc != MDB_SUCCESS ? Message(rc) : "the peer holds no bundle";
        return tally;
    }
    mdb_txn_reset(read.get());

    const std::size_t recordBytes = case_.guidMode == Tracking::GuidMode::Vek1 ? kRecordIdLength : 0;
    // The chunk's memory as the allocator gives it, as the component's chunk
    // block is: only the pages a chunk fills are touched.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    std::vector<unsigned int> numbers;
    ChunkPacker packer(chunkSize);
    for (;;) {
        packer.Reset();
        numbers.clear();
        bool more = false;
        if (int rc = mdb_txn_renew(read.get()); rc != MDB_SUCCESS) {
            tally.error = Message(rc);
            return tally;
        }
        {
            MDB_cursor* rawCursor = nullptr;
            if (int rc = mdb_cursor_open(read.get(), dbi_, &rawCursor); rc != MDB_SUCCESS) {
                tally.error = Message(rc);
                return tally;
            }
            Cursor cursor(rawCursor);
            MDB_val key{};
            MDB_val data{};
            int rc = mdb_cursor_get(cursor.get(), &key, &data, MDB_FIRST);
            for (; rc == MDB_SUCCESS; rc = mdb_cursor_get(cursor.get(), &key, &data, MDB_NEXT)) {
                unsigned int number = 0;
                if (key.mv_size != sizeof number || data.mv_size < recordBytes) {
                    tally.error = "the peer holds an entry it did not write";
                    return tally;
                }
                std::memcpy(&number, key.mv_data, sizeof number);
                const auto* bytes = static_cast<const unsigned char*>(data.mv_data);
                const auto length = static_cast<uint32_t>(data.mv_size - recordBytes);
                const uint32_t written = packer.Written();
                if (!packer.TryAdd(number, FramePrefixSize(case_.guidMode) + length)) {
                    more = true;
                    break;
                }
                tally.bytes += WriteFrame(chunk.get() + written, case_.guidMode, number,
                                          reinterpret_cast<const char*>(bytes), bytes + recordBytes, length);
                numbers.push_back(number);
            }
            if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
                tally.error = Message(rc);
                return tally;
            }
        }
        mdb_txn_reset(read.get());

        if (numbers.empty()) {
            if (more) {
                tally.error = "a bundle does not fit the peer's chunk";
                return tally;
            }
            if (spaceReturn == SpaceReturn::CompactingCopy) {
                const auto start = std::chrono::steady_clock::now();
                read.reset();
                const std::string copyPath = dataPath_ + ".compact";
                fs::remove(copyPath);
                if (int rc = mdb_env_copy2(env_, copyPath.c_str(), MDB_CP_COMPACT); rc != MDB_SUCCESS) {
                    tally.error = Message(rc);
                    return tally;
                }
                Close();
                fs::rename(copyPath, dataPath_);
                Open();
                tally.finalCallSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            return tally;
        }

        // The server took the chunk: its entries go, in one transaction.
        MDB_txn* rawWrite = nullptr;
        if (int rc = mdb_txn_begin(env_, nullptr, 0, &rawWrite); rc != MDB_SUCCESS) {
            tally.error = Message(rc);
            return tally;
        }
        Txn write(rawWrite);
        for (unsigned int number : numbers) {
            MDB_val key = KeyOf(number);
            if (int rc = mdb_del(write.get(), dbi_, &key, nullptr); rc != MDB_SUCCESS) {
                tally.error = Message(rc);
                return tally;
            }
        }
        if (int rc = mdb_txn_commit(write.release()); rc != MDB_SUCCESS) {
            tally.error = Message(rc);
            return tally;
        }
        tally.bundles += numbers.size();
        ++tally.chunks;
    }
}

}  // namespace Bench
