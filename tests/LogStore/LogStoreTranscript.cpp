// log_store_transcript FIRST_SEED SEED_COUNT [STEPS]
//
// Drives the log store through random logs and random host call sequences,
// with the application's writer, a second store, damaged bytes, a shortened,
// removed or recreated log and a missing settings document between the
// calls (in some runs a lasting writer adds before most of them), and prints
// one line per call: what it returned, the cookie, the chunk's bytes, the log
// file's bytes and the debugger output it caused.
// Two builds of the log store given the same seeds must print the same
// transcript (scripts/compare-log-store.sh builds an older commit beside the
// current tree and compares the two).
//
// The key block's two wrapped values are random by design (the OAEP seed):
// the transcript keeps their lengths and every other byte of the chunk.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The format and the writer moved to folders of their own; an older tree,
// built beside this one for the comparison, still has them in the store's.
#if __has_include("LogFormat/LogFormat.h")
#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#else
#include "LogStore/LogFormat.h"
#include "LogStore/LogWriter.h"
#endif
#include "LogStore/LogIO.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "Util/ByteOrder.h"
// The store reads no settings of its own in a newer tree: it is handed the
// source the controller hands it. An older tree's store reads them itself.
#if __has_include("UploadController/SettingsBesideLog.h")
#include "UploadController/SettingsBesideLog.h"
#define ZODEZAZO_TRANSCRIPT_SETTINGS_SOURCE 1
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using Random = std::mt19937;

// 64-bit FNV-1a: each byte is mixed in before the multiplication, so the order of the bytes
// counts. Empty input returns the starting value, which is therefore the hash printed for a
// missing file.
uint64_t Fnv(const unsigned char* data, std::size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

// Both ends are included, and low must not exceed high. The standard does not fix how the
// distribution maps its draws, so two transcripts compare only when both builds use the same
// standard library.
uint32_t Pick(Random& random, uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random);
}

// The draw runs from 0 to 99, so 0 percent is never true and 100 always is. It uses up random
// numbers either way, and adding or removing a call changes everything the session does after it.
bool Chance(Random& random, uint32_t percent) { return Pick(random, 0, 99) < percent; }

// A GUID mode byte (0 or 1) for the writer library, which takes an enum for
// it where older trees took the byte itself: it converts to whichever the
// library's functions ask for, so both trees are driven the same way.
struct WriterMode {
    unsigned char byte;
    template <class Mode>
    operator Mode() const {
        return static_cast<Mode>(byte);
    }
};

// Keeps captured debugger text on the transcript's single line. Bytes outside printable ASCII
// become "?", so texts that differ only in such bytes look alike.
std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126)
            out += "?";
        else
            out += static_cast<char>(c);
    }
    return out;
}

// A missing file and an empty one both give no bytes, so the transcript shows size 0 for either.
Bytes FileBytes(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    return TestSupport::ReadFileBytes(path);
}

// The key block's wrapped values zeroed, so that the rest can be compared.
void MaskKeyBlock(Bytes& chunk, uint32_t length) {
    // The first value's length is at offset 24 and its bytes start at 28; the second length
    // follows, then the second value. With 128-byte values the second length is at 156 and its
    // value at 160. A chunk under 32 bytes cannot hold both length words and is left as it is.
    if (length < 32) return;
    const uint32_t first = Tracking::DecodeFixed32(chunk.data() + 24);
    // The 64-bit sum keeps a huge length word from wrapping around to a small number and passing
    // the check, after which memset would run far beyond the buffer.
    if (28ull + first + 4 > length) return;
    std::memset(chunk.data() + 28, 0, first);
    const uint32_t second = Tracking::DecodeFixed32(chunk.data() + 28 + first);
    if (32ull + first + second > length) return;
    std::memset(chunk.data() + 32 + first, 0, second);
}

// A store on path as the controller sets one up.
std::unique_ptr<Tracking::CLogIO> MakeStore(const std::string& path) {
    auto store = std::make_unique<Tracking::CLogIO>();
    store->SetLogPath(path.c_str());
#ifdef ZODEZAZO_TRANSCRIPT_SETTINGS_SOURCE
    store->SetSettingsSource(&Tracking::SettingsBesideLog());
#endif
    return store;
}

class Session {
public:
    Session(uint32_t seed, uint32_t steps) : seed_(seed), steps_(steps), random_(seed) {
        folder_ = dir_ / "components/ek";
        std::filesystem::create_directories(folder_);
        paths_[0] = folder_ + "/events_v1.log";
        paths_[1] = folder_ + "/events.log";
    }

    void Run(const TestSupport::TestRsaKey& key) {
        key_ = &key;
        writerGuid_ = static_cast<unsigned char>(Pick(random_, 0, 1));
        WriteSettings();
        const uint32_t start = Pick(random_, 0, 2);
        if (start == 0) {
            CreateLog(paths_[0]);
            // Filled far, or wrapped around, from the start.
            if (Chance(random_, 25)) AddBundles(Pick(random_, 1, 2000));
        }
        if (start == 1) AddBundles(Pick(random_, 1, 40));
        store_ = MakeStore(paths_[0]);
        store_->SetGuidOn(static_cast<unsigned char>(Pick(random_, 0, 1)));
        // A busy application: a writer that lives through the run adds
        // before most host calls, so that nearly every call finds the log
        // changed by another process since the one before.
        busy_ = Chance(random_, 40);
        Line("start", "writer " + std::to_string(writerGuid_) + " start " + std::to_string(start) + " busy " +
                          std::to_string(busy_));
        for (uint32_t step = 0; step < steps_; ++step) Step();
        store_.reset();
        Line("end", "");
    }

private:
    void WriteSettings() {
        TestSupport::SettingsValues values;
        values.userId = (static_cast<uint64_t>(random_()) << 32) | random_();
        const uint16_t sizes[] = {48, 64, 100, 128, 256, 1024, 4096};
        // One time in ten the value is left out, so the store also meets settings without it. The
        // same holds for the log size below, and the public key is missing three times in ten.
        if (Chance(random_, 90)) values.bundleSize = sizes[Pick(random_, 0, 6)];
        const uint32_t slotSize = values.bundleSize.value_or(1024);
        if (Chance(random_, 90)) values.logSizeMax = slotSize * Pick(random_, 1, Chance(random_, 20) ? 400 : 40);
        // Secret and vector follow from the seed without a draw, so they differ between
        // neighbouring seeds and repeat for the same one.
        values.userSecret = Bytes(16, static_cast<unsigned char>(seed_));
        values.userInitVector = Bytes(16, static_cast<unsigned char>(seed_ + 1));
        if (Chance(random_, 70)) values.tkSecret = key_->PublicKeyInfo();
        values.tkSecretGen = static_cast<int32_t>(Pick(random_, 0, 1000));
        // Kept so that Step can put back the same document after removing it.
        settings_ = values;
        TestSupport::WriteSettingsBeside(paths_[0], values);
    }

    void CreateLog(const std::string& path) {
        Tracking::LogGeometry geometry;
        geometry.userId = (static_cast<uint64_t>(random_()) << 32) | random_();
        const uint16_t sizes[] = {41, 48, 60, 64, 100, 128, 256, 1024};
        geometry.slotSize = sizes[Pick(random_, 0, 7)];
        slotSize_ = geometry.slotSize;
        // Now and then an index of more than a thousand entries, which an
        // update compares in several spans.
        const uint32_t slots = Chance(random_, 15) ? Pick(random_, 1000, 2600)
                                                  : Pick(random_, 1, Chance(random_, 20) ? 300 : 30);
        geometry.logSizeMax = geometry.slotSize * slots;
        // Made anew as the application does: the old log goes first.
        std::error_code error;
        std::filesystem::remove(path, error);
        const bool created = Tracking::CreateLogFile(
            path.c_str(), WriterMode{static_cast<unsigned char>(Pick(random_, 0, 1))}, geometry);
        Line("create", std::to_string(geometry.slotSize) + "x" +
                           std::to_string(geometry.logSizeMax / geometry.slotSize) + " " + std::to_string(created));
    }

    void AddBundles(uint32_t count) {
        Tracking::CLogWriter writer(paths_[Chance(random_, 90) ? 0 : 1].c_str(), WriterMode{writerGuid_});
        AddBundles(writer, count, "add");
    }

    // Adds through the writer that lives through the run, which keeps what
    // it learnt of the log between its adds while the stores acknowledge.
    void AddWithLastingWriter(uint32_t count) {
        if (!writer_) writer_ = std::make_unique<Tracking::CLogWriter>(paths_[0].c_str(), WriterMode{writerGuid_});
        AddBundles(*writer_, count, "busy.add");
    }

    void AddBundles(Tracking::CLogWriter& writer, uint32_t count, const char* label) {
        std::string results;
        const bool fillSlots = Chance(random_, 50);
        for (uint32_t i = 0; i < count; ++i) {
            // Bundles that fill their slots exactly come in runs, as they do
            // when the application closes a bundle once its slot is full.
            const uint32_t prefix = static_cast<uint32_t>(Tracking::SlotPrefixSize(WriterMode{writerGuid_}));
            uint32_t length = Chance(random_, 10) ? Pick(random_, 0, 5000) : Pick(random_, 0, 200);
            if (fillSlots && slotSize_ > prefix && Chance(random_, 85)) length = slotSize_ - prefix;
            Bytes payload(length);
            for (auto& b : payload) b = static_cast<unsigned char>(random_());
            char recordId[33];
            for (int k = 0; k < 32; ++k) recordId[k] = static_cast<char>('A' + Pick(random_, 0, 25));
            recordId[32] = '\0';
            const uint32_t number =
                writer.AddBundle(payload.data(), length, Chance(random_, 50) ? recordId : nullptr);
            results += std::to_string(number) + " ";
        }
        Line(label, results);
    }

    void Damage() {
        const std::string& path = paths_[0];
        Bytes bytes = FileBytes(path);
        if (bytes.empty()) return;
        const uint32_t kind = Pick(random_, 0, 6);
        std::string what;
        if (kind == 0) {
            // an index entry or a slot's length word
            const uint32_t at = Pick(random_, 0, static_cast<uint32_t>(bytes.size() - 1)) & ~3u;
            if (at + 4 <= bytes.size())
                Tracking::EncodeFixed32(bytes.data() + at, Chance(random_, 50) ? Pick(random_, 0, 50) : random_());
            // Whoever changes the index raises the change counter, as every
            // writer and store does; the cache rule relies on that.
            if (bytes.size() >= 16)
                Tracking::EncodeFixed32(bytes.data() + Tracking::kOffsetChangeCounter,
                                        Tracking::DecodeFixed32(bytes.data() + Tracking::kOffsetChangeCounter) + 1);
            what = "word " + std::to_string(at);
        } else if (kind == 1) {
            const uint32_t at = Pick(random_, 0, 31);
            if (at < bytes.size()) bytes[at] = static_cast<unsigned char>(random_());
            what = "header " + std::to_string(at);
        } else if (kind == 2) {
            bytes.resize(Pick(random_, 0, static_cast<uint32_t>(bytes.size())));
            what = "cut " + std::to_string(bytes.size());
        } else if (kind == 3) {
            bytes.resize(bytes.size() + Pick(random_, 1, 3000), 0x5A);
            what = "grow " + std::to_string(bytes.size());
        } else if (kind == 6) {
            // A host killed halfway through its acknowledgement: entries
            // freed, and the change counter not raised, so that only the
            // next change of the header shows them.
            Tracking::LogHeader header;
            if (bytes.size() >= Tracking::kLogHeaderSize) Tracking::DecodeLogHeader(bytes.data(), header);
            what = "torn ack";
            if (bytes.size() >= Tracking::kLogHeaderSize && Tracking::IsUsableLogHeader(header)) {
                // Some of the entries that hold a bundle.
                std::vector<uint32_t> used;
                const uint32_t count = Tracking::IndexEntryCount(header);
                for (uint32_t position = 0; position < count; ++position) {
                    const uint64_t at = Tracking::IndexEntryOffset(header, position);
                    if (at + 4 <= bytes.size() && Tracking::DecodeFixed32(bytes.data() + at) != 0)
                        used.push_back(position);
                }
                for (uint32_t k = Pick(random_, 1, 4); !used.empty() && k > 0; --k) {
                    const uint32_t position = used[Pick(random_, 0, static_cast<uint32_t>(used.size() - 1))];
                    Tracking::EncodeFixed32(bytes.data() + Tracking::IndexEntryOffset(header, position), 0);
                    what += " " + std::to_string(position);
                }
            }
        } else if (kind == 4) {
            std::filesystem::remove(path);
            Line("damage", "removed");
            return;
        } else {
            CreateLog(path);
            return;
        }
        TestSupport::WriteFileBytes(path, bytes);
        Line("damage", what);
    }

    void Chunk(Tracking::CLogIO& store, const char* label) {
        const uint32_t sizes[] = {0, 20, 60, 200, 1000, 4096, 16384, 70000};
        uint32_t capacity = sizes[Pick(random_, 0, 7)];
        if (Chance(random_, 30)) capacity = Pick(random_, 0, 9000);
        // The limit is mostly the capacity but may be lower, or up to 100 bytes higher, so the
        // store must respect both numbers.
        const uint32_t limit = Chance(random_, 70) ? capacity : Pick(random_, 0, capacity + 100);
        const bool noBuffer = Chance(random_, 3);
        const bool noLength = Chance(random_, 2);
        // The 16 extra bytes lie beyond the capacity the store is told about and reveal a write
        // past it.
        Bytes buffer(capacity + 16, 0xCC);
        uint32_t length = capacity;
        const char* cookie =
            store.GetBundles(noBuffer ? nullptr : buffer.data(), noLength ? nullptr : &length, limit);
        std::string text = cookie != nullptr ? cookie : "(none)";
        // Number 0 at the front of a cookie stands for the key block, which comes first in the
        // chunk. The comma is compared too, so only the whole number 0 matches.
        if (cookie != nullptr && (std::strncmp(cookie, "0,", 2) == 0 || std::strcmp(cookie, "0") == 0))
            MaskKeyBlock(buffer, length);
        // What lies between the chunk's end and the capacity is not handed
        // out (a key block that did not fit may have left bytes there); what
        // lies beyond the capacity must be untouched.
        const bool guardKept = std::all_of(buffer.begin() + capacity, buffer.end(), [](unsigned char b) { return b == 0xCC; });
        char detail[160];
        // The hash covers at most the capacity, even if the store reports a greater length. When
        // no length is passed, the variable keeps the capacity, so the whole usable buffer is
        // hashed.
        std::snprintf(detail, sizeof detail, "cap %u limit %u%s%s len %u chunk %016" PRIx64 "%s", capacity, limit,
                      noBuffer ? " nobuf" : "", noLength ? " nolen" : "", length,
                      Fnv(buffer.data(), std::min<std::size_t>(length, capacity)), guardKept ? "" : " OVERRUN");
        Line(label, std::string(detail) + " cookie " + text);
        // A copy is kept, so later calls on the store cannot change the text that Acknowledge
        // sends back. A call without a cookie leaves it empty.
        lastCookie_ = cookie != nullptr ? cookie : "";
    }

    void Acknowledge(Tracking::CLogIO& store, const char* label) {
        std::string text = lastCookie_;
        const uint32_t kind = Pick(random_, 0, 9);
        bool null = false;
        if (kind == 6 && !text.empty()) text.pop_back();
        if (kind == 7) text = std::to_string(Pick(random_, 0, 20));
        if (kind == 8) text.clear();
        if (kind == 9) null = true;
        if (Chance(random_, 40)) {
            // The controller's result: the acknowledgement and the count
            // after it, in one call where the store has one.
            const int32_t count = AcknowledgeThenCount(store, null ? nullptr : text.c_str());
            Line(label, (null ? std::string("(null)") : text) + " then count " + std::to_string(count));
            return;
        }
        store.AcknowledgeUpload(null ? nullptr : text.c_str());
        Line(label, null ? "(null)" : text);
    }

    template <typename Store>
    static int32_t AcknowledgeThenCount(Store& store, const char* cookie) {
        if constexpr (requires { store.AcknowledgeAndCount(cookie); }) {
            return store.AcknowledgeAndCount(cookie);
        } else {
            store.AcknowledgeUpload(cookie);
            return store.GetPendingCount();
        }
    }

    void OtherStoreCycle() {
        const std::unique_ptr<Tracking::CLogIO> store = MakeStore(paths_[0]);
        Tracking::CLogIO& other = *store;
        other.SetGuidOn(static_cast<unsigned char>(Pick(random_, 0, 1)));
        if (Chance(random_, 50)) other.SetStatusFlag(Tracking::StatusKeyPending, false);
        Line("other.count", std::to_string(other.GetPendingCount()));
        const std::string saved = lastCookie_;
        Chunk(other, "other.chunk");
        if (Chance(random_, 80)) Acknowledge(other, "other.ack");
        lastCookie_ = saved;
    }

    void Step() {
        if (busy_ && Chance(random_, 75)) AddWithLastingWriter(Pick(random_, 1, Chance(random_, 10) ? 20 : 2));
        Tracking::CLogIO& store = *store_;
        const uint32_t op = Pick(random_, 0, 99);
        if (op < 14) {
            // Now and then enough bundles to fill a large index far out, or
            // to wrap a small one around many times.
            AddBundles(Pick(random_, 1, Chance(random_, 10) ? (Chance(random_, 40) ? 1500 : 60) : 6));
        } else if (op < 30) {
            Line("count", std::to_string(store.GetPendingCount()));
        } else if (op < 34) {
            Line("size", std::to_string(store.GetBundleSize()));
        } else if (op < 56) {
            Chunk(store, "chunk");
        } else if (op < 72) {
            Acknowledge(store, "ack");
        } else if (op < 76) {
            const uint32_t bits[] = {Tracking::StatusKeyPending, Tracking::StatusDeactivate, Tracking::StatusSuspend,
                                     Tracking::StatusSendEnvironment, 0x30};
            const uint32_t value = bits[Pick(random_, 0, 4)];
            const bool on = Chance(random_, 70);
            store.SetStatusFlag(value, on);
            Line("flag", std::to_string(value) + (on ? " on" : " off"));
        } else if (op < 78) {
            store.RequestKeyResend();
            Line("resend", "");
        } else if (op < 80) {
            const unsigned char mode = static_cast<unsigned char>(Pick(random_, 0, 1));
            store.SetGuidOn(mode);
            Line("guid", std::to_string(mode));
        } else if (op < 84) {
            OtherStoreCycle();
        } else if (op < 89) {
            Damage();
        } else if (op < 91) {
            const std::string settings = TestSupport::SettingsPathBeside(paths_[0]);
            if (std::filesystem::exists(settings)) {
                std::filesystem::remove(settings);
                Line("settings", "removed");
            } else {
                TestSupport::WriteSettingsBeside(paths_[0], settings_);
                Line("settings", "back");
            }
        } else if (op < 93) {
            store_ = MakeStore(paths_[0]);
            store_->SetGuidOn(static_cast<unsigned char>(Pick(random_, 0, 1)));
            Line("store", "new");
        } else if (op < 96) {
            // The path moves: to the other log, to nothing, and back.
            const uint32_t where = Pick(random_, 0, 2);
            store.SetLogPath(where == 2 ? "" : paths_[where].c_str());
            Line("path", std::to_string(where));
        } else {
            CreateLog(paths_[1]);
        }
    }

    // Both logs are read and hashed for every line, so a write to the wrong file or by a call
    // meant only to read shows at once. The debugger text is cleared after reading, so each
    // message belongs to one line. Depth and cookie are the main store's, even on lines about the
    // other store.
    void Line(const char* what, const std::string& detail) {
        const Bytes a = FileBytes(paths_[0]);
        const Bytes b = FileBytes(paths_[1]);
        const std::string trace = debug_.Text();
        debug_.Clear();
        std::printf("%u %s %s | a %zu %016" PRIx64 " b %zu %016" PRIx64 " | %s | depth %d cookie %s\n", seed_, what,
                    detail.c_str(), a.size(), Fnv(a.data(), a.size()), b.size(), Fnv(b.data(), b.size()),
                    Escaped(trace).c_str(), store_ ? store_->LockDepth() : 0, store_ ? store_->Cookie() : "-");
    }

    uint32_t seed_;
    uint32_t steps_;
    Random random_;
    TestSupport::TempDir dir_;
    TestSupport::DebugCapture debug_;
    std::string folder_;
    std::string paths_[2];
    unsigned char writerGuid_ = 1;
    uint32_t slotSize_ = 0;  // of the log made last
    TestSupport::SettingsValues settings_;
    const TestSupport::TestRsaKey* key_ = nullptr;
    std::unique_ptr<Tracking::CLogIO> store_;
    std::unique_ptr<Tracking::CLogWriter> writer_;
    bool busy_ = false;
    std::string lastCookie_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: log_store_transcript FIRST_SEED SEED_COUNT [STEPS]\n");
        return 2;
    }
    // strtoul gives 0 for text without digits, so a mistyped count runs no seeds and still returns
    // 0.
    const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint32_t steps = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 80;
    // Fixed file key material, so that both builds read the same documents.
    Bytes material(434);
    for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<unsigned char>(i * 13 + 5);
    // Must stay alive through the loop, since the sessions write and read settings documents under
    // this material.
    TestSupport::ScopedKeyMaterial keys(material);
    const TestSupport::TestRsaKey key(1024);
    // Each seed gets a fresh session and folder, so a differing line can be reproduced by running
    // its seed alone: first 5 and count 3 run seeds 5, 6 and 7, and "7 1" repeats the last.
    for (uint32_t seed = first; seed < first + count; ++seed) {
        Session session(seed, steps);
        session.Run(key);
    }
    return 0;
}
