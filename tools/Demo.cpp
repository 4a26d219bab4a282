// demo: one whole installation in a folder of its own and one whole upload
// cycle through the registered component, against the reference receiver.
//
//   filekeys.bin                          random file key material (ZODEZAZO_KEY_MATERIAL)
//   receiver_key.pem                      the receiver's RSA-2048 private key
//   registry/                             the registry the module registers in (ZODEZAZO_REGISTRY)
//   components/PlacementConfiguration/NFDFeature.dat   the GUID mode
//   components/ek/set.xml                 the sealed settings document
//   components/ek/events_v1.log           the event log (events.log in GUID mode 0)
//
// Every bundle written is checked on arrival: its payload (and record
// identifier) byte for byte, its user identifier, and that numbers rise from
// chunk to chunk. The receiver asks for the key block again once, part-way,
// so two key blocks have to arrive, both unwrapping to the settings' secrets.

#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "ControllerFactory.h"
#include "HostCycle.h"
#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "Receiver.h"
#include "ToolSupport.h"
#include "Toolkit.h"
#include "Util/KeyMaterial.h"
#include "Settings/TrackingFileIO.h"

namespace Tools {

namespace fs = std::filesystem;

namespace {

// RSA modulus size in bits for the receiver's key that Demo generates for the run.
constexpr int kDemoKeyBits = 2048;
// Install writes this number as TKSecretGen and CheckKeyBlock expects it back, so a key block with
// another generation fails the demo.
constexpr int32_t kDemoKeyGeneration = 7;

// Sets an environment variable for this process while the object lives.
class ScopedVariable {
public:
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid once the variable changes. hadValue_ keeps a variable that was set but empty apart
    // from one that was not set.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            hadValue_ = true;
            oldValue_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // Puts the old value back, or removes the variable if there was none. Objects for the same
    // name must end in reverse order of creation, or an inner value would be restored last.
    ~ScopedVariable() {
        if (hadValue_) {
            ::setenv(name_.c_str(), oldValue_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly over a later change.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

// The demo's folder: a fresh temporary one that goes with the object, or the
// one the caller named (new or empty), which stays.
class DemoFolder {
public:
    // Only the temporary branch sets remove_, so a folder the caller named is never deleted, not
    // even one created here.
    explicit DemoFolder(const std::string& requested) {
        std::error_code error;
        if (requested.empty()) {
            // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
            // string, and it holds the real folder name afterwards.
            std::string pattern = (fs::temp_directory_path(error) / "zodezazo-demo-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw ToolError("cannot make a temporary folder");
            path_ = pattern;
            remove_ = true;
            return;
        }
        if (fs::exists(requested, error)) {
            if (!fs::is_directory(requested, error)) throw ToolError(requested + " is not a folder");
            // An existing folder must be empty, because Install writes files under fixed names and
            // would otherwise mix with what is already there.
            if (!fs::is_empty(requested, error))
                throw ToolError("the folder " + requested + " is not empty; the demo needs a new or empty one");
        } else if (!fs::create_directories(requested, error)) {
            throw ToolError("cannot make the folder " + requested);
        }
        // The path is made absolute and loses its trailing slash, so "out/demo/" under /home
        // becomes "/home/out/demo". The root "/" keeps its slash, as removing it would leave an
        // empty path.
        path_ = fs::absolute(requested, error).lexically_normal().string();
        if (!path_.empty() && path_.back() == '/' && path_.size() > 1) path_.pop_back();
    }
    ~DemoFolder() {
        if (!remove_) return;
        std::error_code error;
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor that may run while a ToolError is on its way out.
        fs::remove_all(path_, error);
    }
    // With a copy, the first of the two objects to go would remove the folder under the other.
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;

    const std::string& path() const { return path_; }
    bool removed() const { return remove_; }

private:
    std::string path_;
    bool remove_ = false;
};

// A count of 0 gives an empty vector without asking the random source; WriteBundles relies on this
// for its empty bundle.
std::vector<unsigned char> RandomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw ToolError("the random source failed");
    return bytes;
}

// Two digits per byte, high half first: the byte 0x3f gives "3f", or "3F" with upper set. The
// result is always twice as long as the input.
std::string Hex(const unsigned char* bytes, std::size_t size, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// No leading zeros here, unlike the 16-digit form that Install writes into the settings. The
// longest result is 16 digits, which fits the buffer with its terminator.
std::string HexId(uint64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
    return text;
}

// What the settings are given and what the key blocks must bring back. The destructor wipes the
// secret and the vector, also when the demo ends with an exception.
struct DemoSecrets {
    uint64_t userId = 0;
    std::array<unsigned char, 16> userSecret{};
    std::array<unsigned char, 16> userInitVector{};
    ~DemoSecrets() {
        WipeBytes(userSecret.data(), userSecret.size());
        WipeBytes(userInitVector.data(), userInitVector.size());
    }
};

// One written bundle as the receiver must see it. recordId holds 32 hex characters with no
// terminator, and arrivals is counted up by CheckBundle and judged by CheckAfterUpload.
struct ExpectedBundle {
    std::vector<unsigned char> payload;
    std::array<unsigned char, 32> recordId{};
    uint32_t arrivals = 0;
};

// The installation: key material, the receiver's key, settings, feature
// file, log. Returns the log's path.
std::string Install(const std::string& base, const DemoOptions& options, const ReceiverKey& key,
                    const DemoSecrets& secrets, uint32_t logSizeMax) {
    const fs::path ek = fs::path(base) / "components" / "ek";
    const fs::path placement = fs::path(base) / "components" / "PlacementConfiguration";
    std::error_code error;
    fs::create_directories(ek, error);
    fs::create_directories(placement, error);
    fs::create_directories(fs::path(base) / "registry", error);
    if (error) throw ToolError("cannot make the folders below " + base);

    std::vector<unsigned char> material = RandomBytes(Tracking::kKeyMaterialSize);
    ReplaceFile((fs::path(base) / "filekeys.bin").string(), material.data(), material.size(), true);
    SecureWipeVector(material);

    std::string pem = key.PrivateKeyPem();
    if (pem.empty()) throw ToolError("cannot write the receiver's key");
    ReplaceFile((fs::path(base) / "receiver_key.pem").string(), pem.data(), pem.size(), true);
    WipeBytes(pem.data(), pem.size());

    const std::vector<unsigned char> publicKey = key.PublicKeyInfo();
    char userId[24];
    std::snprintf(userId, sizeof userId, "%016llX", static_cast<unsigned long long>(secrets.userId));
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n";
    document += std::string("  <UserID>") + userId + "</UserID>\n";
    document += "  <BundleSize>1024</BundleSize>\n";
    document += "  <LogSizeMax>" + std::to_string(logSizeMax) + "</LogSizeMax>\n";
    document += "  <UserSecret>" + Hex(secrets.userSecret.data(), 16) + "</UserSecret>\n";
    document += "  <UserInitVector>" + Hex(secrets.userInitVector.data(), 16) + "</UserInitVector>\n";
    document += "  <TKSecret>" + Hex(publicKey.data(), publicKey.size()) + "</TKSecret>\n";
    document += "  <TKSecretGen>" + std::to_string(kDemoKeyGeneration) + "</TKSecretGen>\n";
    document += "</Settings>\n";
    std::vector<unsigned char> sealed(document.size() + 32);
    uint32_t sealedLength = static_cast<uint32_t>(sealed.size());
    const bool encrypted =
        Tracking::CryptBuffer(true, reinterpret_cast<const unsigned char*>(document.data()),
                              static_cast<uint32_t>(document.size()), sealed.data(), sealedLength,
                              Tracking::kSettingsFileKind);
    WipeBytes(document.data(), document.size());
    if (!encrypted) throw ToolError("cannot seal the settings document");
    ReplaceFile((ek / "set.xml").string(), sealed.data(), sealedLength, true);

    const std::string feature = "[TrackingGUID]\r\nGUIDON=" + std::to_string(options.guid) + "\r\n";
    ReplaceFile((placement / "NFDFeature.dat").string(), feature.data(), feature.size(), false);

    const std::string logPath = LogPathForBase(base, GuidModeOption(options.guid));
    if (!Tracking::CreateLogFileFromSettings(logPath.c_str(), GuidModeOption(options.guid)))
        throw ToolError("cannot create the log " + logPath);
    return logPath;
}

// Draws a 30-character bar on one line by returning to its start each time. The component reports
// only the bytes left, so the largest value seen so far serves as the total.
class ProgressBar {
public:
    ProgressBar(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
    void Show(LONG left) {
        if (!shown_) return;
        // Raising the total first keeps the done share from falling below 0 when the number of
        // bytes left grows during the upload.
        if (left > total_) total_ = left;
        const int width = 30;
        // A total of 0 counts as done, which avoids dividing by zero and shows a full bar.
        const double done = total_ > 0 ? 1.0 - static_cast<double>(left) / total_ : 1.0;
        // Adding 0.5 rounds to the nearest cell: 250 left of 1000 is 0.75 done, 22.5 cells, so 23
        // are filled and 7 stay dots.
        const int filled = static_cast<int>(done * width + 0.5);
        // The spaces after the text cover leftover characters when the number of bytes left gets
        // shorter.
        err_ << "\r  [" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << left
             << " bytes left   " << std::flush;
        drawn_ = true;
    }
    // Ends the bar's line so that later output starts on a new one; prints nothing if no bar was
    // drawn.
    void Finish() {
        if (drawn_) err_ << "\n" << std::flush;
    }

private:
    std::ostream& err_;
    bool shown_;
    bool drawn_ = false;
    LONG total_ = 0;
};

// Runs before anything is created, so a bad option leaves no folder behind. Later code counts on
// these ranges: guid is narrowed to a mode byte, and WriteBundles subtracts a frame prefix from
// chunk in unsigned arithmetic.
void CheckDemoOptions(const DemoOptions& options) {
    if (options.bundles == 0 || options.bundles > Tracking::kMaxSlotCount)
        throw ToolError("--bundles must be 1 to " + std::to_string(Tracking::kMaxSlotCount));
    if (options.guid != 0 && options.guid != 1) throw ToolError("--guid must be 0 or 1");
    if (options.chunk < 1024) throw ToolError("--chunk must be at least 1024 bytes");
}

// A random user identifier, secret and initialisation vector.
void MakeSecrets(DemoSecrets& secrets) {
    std::vector<unsigned char> id = RandomBytes(8);
    // Builds the number with the first byte highest: the bytes 01 02 up to 08 give
    // 0x0102030405060708.
    for (unsigned char b : id) secrets.userId = (secrets.userId << 8) | b;
    // All ones stands for "no user identifier" in the log header.
    if (secrets.userId == Tracking::kUnknownUserId) secrets.userId = 1;
    // One draw of 32 bytes supplies both values: the first 16 become the secret, the last 16 the
    // initialisation vector.
    std::vector<unsigned char> secret = RandomBytes(32);
    std::memcpy(secrets.userSecret.data(), secret.data(), 16);
    std::memcpy(secrets.userInitVector.data(), secret.data() + 16, 16);
    SecureWipeVector(secret);
}

// The bundles: sizes from empty to a full slot (or the largest frame the
// chunk takes), random content, and in VEK1 a record identifier each; what
// the receiver must see, by bundle number.
std::map<uint32_t, ExpectedBundle> WriteBundles(const std::string& logPath, const DemoOptions& options,
                                                const DemoFolder& folder, std::ostream& out) {
    const Tracking::GuidMode mode = GuidModeOption(options.guid);
    const uint32_t slotRoom = 1024u - static_cast<uint32_t>(Tracking::SlotPrefixSize(mode));
    const uint32_t frameRoom = options.chunk - static_cast<uint32_t>(Tracking::FramePrefixSize(mode));
    const uint32_t maxPayload = std::min(slotRoom, frameRoom);
    std::mt19937 sizes(std::random_device{}());
    std::map<uint32_t, ExpectedBundle> expected;
    uint64_t payloadBytes = 0;
    Tracking::CLogWriter writer(logPath.c_str(), mode);
    for (uint32_t i = 0; i < options.bundles; ++i) {
        const uint32_t size = i == 0   ? maxPayload
                              : i == 1 ? 0
                                       : std::uniform_int_distribution<uint32_t>(1, maxPayload)(sizes);
        ExpectedBundle bundle;
        bundle.payload = RandomBytes(size);
        const std::vector<unsigned char> idBytes = RandomBytes(16);
        const std::string recordId = Hex(idBytes.data(), idBytes.size(), true);
        std::memcpy(bundle.recordId.data(), recordId.data(), 32);
        const uint32_t number = writer.AddBundle(bundle.payload.data(), size, recordId.c_str());
        if (number == 0) throw ToolError("the writer could not add bundle " + std::to_string(i + 1));
        payloadBytes += size;
        expected.emplace(number, std::move(bundle));
    }
    out << "demo folder " << folder.path() << (folder.removed() ? " (removed at the end)" : "") << "\n"
        << "wrote " << options.bundles << " bundles (" << std::string(Tracking::MagicFor(mode), Tracking::kMagicSize)
        << ", " << payloadBytes << " payload bytes, up to " << maxPayload << " each) into " << logPath << "\n";
    return expected;
}

// The reference receiver as the server: decodes every chunk, checks each
// bundle against what was written and the key blocks against the settings,
// and asks for the key block again once half of the bundles are in. The
// first problem it meets is the demo's failure.
class DemoReceiver {
public:
    DemoReceiver(const ReceiverKey& key, const DemoSecrets& secrets, std::map<uint32_t, ExpectedBundle>& expected,
                 const DemoOptions& options)
        : key_(key), secrets_(secrets), expected_(expected), options_(options),
          mode_(GuidModeOption(options.guid)) {}

    // The host's post step: it gets one chunk with its content tag and answers as a server would.
    // The host counts a chunk as delivered only at status 0, so the early returns leave status at
    // its default and fill in failure.
    PostResult Take(std::span<const unsigned char> bytes, const std::string& tag) {
        ++chunkNumber_;
        PostResult result;
        const ReceivedChunk chunk = ReceiveChunk(bytes, key_);
        const std::string where = "chunk " + std::to_string(chunkNumber_) + " (" + tag + ")";
        if (!chunk.ok) {
            Note(where + " did not decode: " + chunk.error);
            result.failure = chunk.error;
            return result;
        }
        // The tag names the records the component says it sent, and Cookie gives those really
        // decoded; a difference is noted and makes this post fail further down.
        if (chunk.Cookie() != tag) Note(where + " holds the records " + chunk.Cookie());
        if (chunk.keyBlock) CheckKeyBlock(*chunk.keyBlock, where);
        for (const ReceivedBundle& bundle : chunk.bundles) CheckBundle(bundle, where);
        // failure_ is never cleared, so after the first problem every later chunk is refused too,
        // until the host's retries run out.
        if (!failure_.empty()) {
            // Nothing more to learn: refuse, and the host gives up.
            result.failure = failure_;
            return result;
        }
        result.status = 0;
        result.reply = "OK";
        // Doubling the count avoids rounding a half: with 5 bundles, 2 arrived give 4 and wait, 3
        // give 6 and trigger the request. askedForKey_ limits it to one request, and even a
        // single-bundle run gets there.
        if (!askedForKey_ && bundlesArrived_ * 2 >= options_.bundles) {
            askedForKey_ = true;
            result.reply = "resendkey";
        }
        return result;
    }

    // Once the cycle is over: every bundle once, the cycle complete, two key
    // blocks.
    void CheckAfterUpload(const HostCycleReport& report) {
        // The map runs in rising bundle number, and Note keeps the first problem, so the lowest
        // missing or repeated bundle is named, unless the upload itself already failed.
        for (const auto& [number, bundle] : expected_) {
            if (bundle.arrivals == 0) Note("bundle " + std::to_string(number) + " never arrived");
            if (bundle.arrivals > 1)
                Note("bundle " + std::to_string(number) + " arrived " + std::to_string(bundle.arrivals) + " times");
        }
        if (!report.completed) Note(report.error);
        // One block is expected at the start and one in answer to the resendkey reply. Fewer means
        // that the request had no effect, more that the block was sent unasked.
        if (keyBlocks_ != 2) Note(std::to_string(keyBlocks_) + " key blocks arrived, not 2");
    }

    // Only the first problem is kept, since later ones are often just its consequences.
    void Note(const std::string& problem) {
        if (failure_.empty()) failure_ = problem;
    }

    const std::string& failure() const { return failure_; }
    uint64_t bundlesArrived() const { return bundlesArrived_; }
    uint64_t keyBlocks() const { return keyBlocks_; }
    uint64_t keyBlocksVerified() const { return keyBlocksVerified_; }

private:
    void CheckKeyBlock(const ReceivedKeyBlock& block, const std::string& where) {
        // Counted before the comparison, so the summary can show more blocks delivered than
        // verified.
        ++keyBlocks_;
        if (block.userSecret.bytes == secrets_.userSecret && block.userInitVector.bytes == secrets_.userInitVector &&
            block.userId == secrets_.userId && block.tkSecretGen == kDemoKeyGeneration) {
            ++keyBlocksVerified_;
        } else {
            Note(where + ": the key block does not carry the settings' values");
        }
    }

    void CheckBundle(const ReceivedBundle& bundle, const std::string& where) {
        const std::string which = where + " bundle " + std::to_string(bundle.number);
        if (bundle.number <= lastNumber_) Note(which + " arrived after bundle " + std::to_string(lastNumber_));
        lastNumber_ = std::max(lastNumber_, bundle.number);
        if (bundle.userId != secrets_.userId) Note(which + " carries user id " + HexId(bundle.userId));
        if (bundle.form != (mode_ == Tracking::GuidMode::Vek1 ? FrameForm::Vek1 : FrameForm::Vek0))
            Note(which + " has the wrong frame form");
        auto it = expected_.find(bundle.number);
        if (it == expected_.end()) {
            Note(which + " was never written");
            return;
        }
        if (bundle.payload != it->second.payload) Note(which + " arrived with a different payload");
        if (mode_ == Tracking::GuidMode::Vek1 && bundle.recordId != it->second.recordId)
            Note(which + " lost its record identifier");
        if (++it->second.arrivals == 1) ++bundlesArrived_;
    }

    const ReceiverKey& key_;
    const DemoSecrets& secrets_;
    std::map<uint32_t, ExpectedBundle>& expected_;
    const DemoOptions& options_;
    const Tracking::GuidMode mode_;
    std::string failure_;
    uint64_t chunkNumber_ = 0;
    uint64_t bundlesArrived_ = 0;
    uint64_t keyBlocks_ = 0;
    uint64_t keyBlocksVerified_ = 0;
    uint32_t lastNumber_ = 0;
    bool askedForKey_ = false;
};

}  // namespace

int Demo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    CheckDemoOptions(options);
    DemoFolder folder(options.dir);
    const std::string base = folder.path();
    if (LogPathForBase(base, GuidModeOption(options.guid)).size() >= Platform::kMaxPath)
        throw ToolError("the folder " + base + " is too long for the component's 260-byte paths");
    ScopedVariable keyMaterial("ZODEZAZO_KEY_MATERIAL", (fs::path(base) / "filekeys.bin").string());
    ScopedVariable registry("ZODEZAZO_REGISTRY", (fs::path(base) / "registry").string());

    std::string error;
    std::optional<ReceiverKey> key = ReceiverKey::Generate(kDemoKeyBits, error);
    if (!key) throw ToolError(error);
    DemoSecrets secrets;
    MakeSecrets(secrets);
    // Room for every bundle, so that none is overwritten before it is sent.
    const uint32_t logSizeMax = std::max<uint32_t>(Tracking::kDefaultLogSizeMax, options.bundles * 1024u);
    const std::string logPath = Install(base, options, *key, secrets, logSizeMax);
    std::map<uint32_t, ExpectedBundle> expected = WriteBundles(logPath, options, folder, out);

    RegisterModule();
    ControllerRef controller = CreateRegisteredController();
    DemoReceiver receiver(*key, secrets, expected, options);
    ProgressBar bar(err, options.progress && &err == &std::cerr && ::isatty(STDERR_FILENO));
    HostCycleOptions cycle;
    cycle.baseFolder = base;
    cycle.maxChunk = options.chunk;
    cycle.progress = [&](LONG left) { bar.Show(left); };
    const HostCycleReport report =
        RunHostCycle(*controller.get(), cycle, [&](std::span<const unsigned char> bytes, const std::string& tag) {
            return receiver.Take(bytes, tag);
        });
    bar.Finish();
    controller.reset();

    receiver.CheckAfterUpload(report);
    Tracking::LogSnapshot snapshot;
    const bool logRead = Tracking::ReadLogSnapshot(logPath.c_str(), snapshot);
    if (!logRead) receiver.Note("the log cannot be read after the upload");
    out << "upload: " << report.chunks << " chunks of at most " << options.chunk << " bytes, " << report.bytes
        << " bytes delivered\n"
        << "bundles delivered: " << receiver.bundlesArrived() << " of " << options.bundles << "\n"
        << "key blocks: " << receiver.keyBlocks() << " delivered, " << receiver.keyBlocksVerified() << " verified\n"
        << "status flags: " << (logRead ? StatusFlagNames(snapshot.header.statusFlags) : "unknown") << "\n";
    if (!receiver.failure().empty()) throw ToolError("demo failed: " + receiver.failure());
    out << "result: every bundle arrived intact and in order\n";
    return kExitOk;
}

}  // namespace Tools
