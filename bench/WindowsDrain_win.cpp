// The drain under Windows: ZODezazo.dll loaded in-process as a host loads it
// and driven through IUploadStream on full logs, against the least a Win32
// store keeping the per-call rules can do. Google Benchmark has no mingw-w64
// build, so this program times the drains itself.
//
// The floor keeps what every conforming store must do, per locked operation
// in the component's own sequence (what is left and the slot size; then per
// chunk: hand out, acknowledge, count again):
// - the log's own named mutex (Tracking::CLogLock, the one its writers take);
// - the log opened, its header read, and its identity checked once (the
//   file's volume and index and its length from one GetFileInformationByHandle,
//   and the header bytes against the ones read last); the whole index is read
//   only when they differ;
// - the per-user options file's raw-copy option, once per chunk handed out,
//   as the controller reads it;
// - the chunk's slots read, copied into the host's buffer as a host reads
//   the chunk's stream to post it; the freed entries and the change counter
//   written; the settings document's existence before each count; on the
//   last count the file cut down to its first slot.
// It leaves out the framing, the cookie, the stream and the trace lines.
//
//   zodezazo_win_drain_bench [--smoke] [--dll PATH] [--reps N] [--slots N]
//                            [--only ours|floor] [--dir FOLDER]
//
// --smoke drains a small log once per chunk size by each of the two and
// checks that every bundle came once, in order; it judges no figure. Without
// it every repetition prints its times, and each chunk size its medians and
// the ratio ours/floor. Exits 0 when every drain was whole, 1 otherwise, 2 on
// bad arguments.

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogLock.h"
#include "LogWriter/LogWriter.h"
#include "UploadController/Diagnostics.h"
#include "ZODezazo_h.h"

namespace {

constexpr HRESULT kNothingLeft = static_cast<HRESULT>(0x8004F200);
constexpr uint16_t kSlotSize = 1024;
constexpr uint64_t kUserId = 0x00C0FFEE12345678ull;
constexpr Tracking::GuidMode kGuidMode = Tracking::GuidMode::Vek1;
constexpr uint32_t kCookieRoom = 1023;

struct Options {
    bool smoke = false;
    std::string dll;
    std::string dir;
    int reps = 9;
    uint32_t slots = 16375;
    bool ours = true;
    bool floor = true;
};

uint32_t PayloadLength() { return kSlotSize - static_cast<uint32_t>(Tracking::SlotPrefixSize(kGuidMode)); }
uint32_t FrameSize() { return static_cast<uint32_t>(Tracking::FramePrefixSize(kGuidMode)) + PayloadLength(); }

// Varied bytes for every bundle, so that nothing on the way can make short
// work of them.
void FillPayload(uint32_t number, unsigned char* out, uint32_t length) {
    std::minstd_rand bytes(number);
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(bytes() >> 7);
}

void FillRecordId(uint32_t number, char (&out)[Tracking::kRecordIdSize]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    uint64_t state = number * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = kDigits[state & 15];
    }
}

bool WriteText(const std::string& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const std::size_t length = std::strlen(text);
    const bool ok = std::fwrite(text, 1, length, file) == length;
    return std::fclose(file) == 0 && ok;
}

// How the component cuts a full log into chunks: a frame goes in while it
// fits and the cookie can still name it.
std::vector<uint32_t> PlanChunks(uint32_t slots, uint32_t chunkSize) {
    std::vector<uint32_t> chunks;
    uint64_t written = 0;
    uint32_t cookie = 0;
    uint32_t count = 0;
    for (uint32_t number = 1; number <= slots;) {
        const uint32_t digits = static_cast<uint32_t>(std::to_string(number).size());
        const uint32_t cookieAfter = cookie + (count == 0 ? 0 : 1) + digits;
        if (cookieAfter <= kCookieRoom && written + FrameSize() <= chunkSize) {
            written += FrameSize();
            cookie = cookieAfter;
            ++count;
            ++number;
            continue;
        }
        if (count == 0) return {};
        chunks.push_back(count);
        written = 0;
        cookie = 0;
        count = 0;
    }
    if (count != 0) chunks.push_back(count);
    return chunks;
}

// A full log as the application's writer leaves it, in the folders the
// controller expects, with a pristine copy that Restore puts back.
class Fixture {
public:
    Fixture(const std::string& root, uint32_t slots) : slots_(slots) {
        base_ = root + "\\app\\";
        const std::string components = base_ + "components";
        const std::string logFolder = components + "\\ek";
        const std::string features = components + "\\PlacementConfiguration";
        for (const std::string& folder : {base_, components, logFolder, features}) ::CreateDirectoryA(folder.c_str(), nullptr);
        logPath_ = logFolder + "\\events_v1.log";
        settingsPath_ = logFolder + "\\set.xml";
        pristinePath_ = root + "\\pristine.log";
        ok_ = WriteText(settingsPath_, "") &&
              WriteText(features + "\\NFDFeature.dat", "[TrackingGUID]\r\nGUIDON=1\r\n") && Write();
    }

    bool Ok() const { return ok_; }
    const std::string& Base() const { return base_; }
    const std::string& LogPath() const { return logPath_; }
    const std::string& SettingsPath() const { return settingsPath_; }
    uint32_t Slots() const { return slots_; }
    uint32_t IndexOffset() const { return indexOffset_; }
    uint32_t DataOffset() const { return dataOffset_; }
    bool Restore() const { return ::CopyFileA(pristinePath_.c_str(), logPath_.c_str(), FALSE) != FALSE; }

private:
    bool Write() {
        Tracking::LogGeometry geometry;
        geometry.userId = kUserId;
        geometry.slotSize = kSlotSize;
        geometry.logSizeMax = slots_ * uint32_t{kSlotSize};
        if (!Tracking::CreateLogFile(logPath_.c_str(), kGuidMode, geometry)) return false;
        {
            Tracking::CLogWriter writer(logPath_.c_str(), kGuidMode);
            std::vector<unsigned char> payload(PayloadLength());
            for (uint32_t number = 1; number <= slots_; ++number) {
                FillPayload(number, payload.data(), PayloadLength());
                char recordId[Tracking::kRecordIdSize];
                FillRecordId(number, recordId);
                if (writer.AddBundle(payload.data(), PayloadLength(), recordId) != number) return false;
            }
        }
        // The drains move bundles only: no key block is due.
        std::FILE* file = std::fopen(logPath_.c_str(), "r+b");
        if (file == nullptr) return false;
        unsigned char header[Tracking::kLogHeaderSize];
        bool ok = std::fread(header, 1, sizeof header, file) == sizeof header;
        if (ok) {
            const uint32_t flags = Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, header);
            const Tracking::HeaderWordBytes word = Tracking::EncodeHeaderWord(
                Tracking::LogHeaderWord::StatusFlags, flags & ~Tracking::StatusKeyPending);
            ok = std::fseek(file, static_cast<long>(word.offset), SEEK_SET) == 0 &&
                 std::fwrite(word.bytes, 1, sizeof word.bytes, file) == sizeof word.bytes;
        }
        ok = std::fclose(file) == 0 && ok;
        Tracking::LogSnapshot snapshot;
        if (!ok || !Tracking::ReadLogSnapshot(logPath_.c_str(), snapshot) || snapshot.index.size() != slots_)
            return false;
        indexOffset_ = snapshot.header.indexOffset;
        dataOffset_ = snapshot.header.dataOffset;
        return ::CopyFileA(logPath_.c_str(), pristinePath_.c_str(), FALSE) != FALSE;
    }

    uint32_t slots_;
    std::string base_;
    std::string logPath_;
    std::string settingsPath_;
    std::string pristinePath_;
    uint32_t indexOffset_ = 0;
    uint32_t dataOffset_ = 0;
    bool ok_ = false;
};

struct Drained {
    std::string error;  // empty when the drain was whole
    uint64_t bundles = 0;
    uint64_t chunks = 0;
    double seconds = 0;
};

BSTR ToBstr(const std::string& text) {
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    BSTR out = ::SysAllocStringLen(nullptr, static_cast<UINT>(length > 0 ? length - 1 : 0));
    if (out != nullptr && length > 0) ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out, length);
    return out;
}

// The numbers a content tag names, in its order.
std::vector<uint32_t> TagNumbers(BSTR tag) {
    std::vector<uint32_t> numbers;
    const UINT length = ::SysStringLen(tag);
    uint32_t number = 0;
    for (UINT i = 0; length != 0 && i <= length; ++i) {
        if (i == length || tag[i] == L',') {
            numbers.push_back(number);
            number = 0;
        } else {
            number = number * 10 + static_cast<uint32_t>(tag[i] - L'0');
        }
    }
    return numbers;
}

// The component as a host drives it: the DLL's class object, one Controller
// per drain, the cycle from BytesLeftToUpload to E_UPLOAD_NOTHING_LEFT with
// every chunk's stream read whole and reported delivered.
class ComponentHost {
public:
    explicit ComponentHost(const std::string& dll) {
        module_ = ::LoadLibraryA(dll.c_str());
        if (module_ == nullptr) return;
        using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        const auto get = reinterpret_cast<GetClassObject>(
            reinterpret_cast<void*>(::GetProcAddress(module_, "DllGetClassObject")));
        void* factory = nullptr;
        if (get != nullptr && SUCCEEDED(get(CLSID_Controller, IID_IClassFactory, &factory)))
            factory_ = static_cast<IClassFactory*>(factory);
    }
    ~ComponentHost() {
        if (factory_ != nullptr) factory_->Release();
        // The module stays: a host keeps it while its class object may be in use.
    }
    bool Ok() const { return factory_ != nullptr; }

    Drained Drain(const Fixture& fixture, uint32_t chunkSize, std::vector<unsigned char>& posted) {
        Drained result;
        void* object = nullptr;
        if (FAILED(factory_->CreateInstance(nullptr, IID_IUploadStream, &object)) || object == nullptr) {
            result.error = "the class object made no controller";
            return result;
        }
        auto* stream = static_cast<IUploadStream*>(object);
        const auto start = std::chrono::steady_clock::now();
        BSTR reserved = ToBstr(fixture.Base());
        stream->Initialize(0, nullptr, nullptr, nullptr, nullptr, &reserved);
        LONG left = 0;
        if (FAILED(stream->BytesLeftToUpload(&left)) || left == 0) result.error = "BytesLeftToUpload gave 0 on a full log";
        uint32_t expected = 1;
        while (result.error.empty()) {
            IStream* content = nullptr;
            BSTR tag = nullptr;
            BSTR headers = nullptr;
            BSTR query = nullptr;
            HRESULT hr = stream->GetUploadChunk(static_cast<LONG>(chunkSize), &content, &tag, &headers, &query,
                                                &reserved);
            ::SysFreeString(headers);
            ::SysFreeString(query);
            if (FAILED(hr) || content == nullptr) {
                if (content != nullptr) content->Release();
                ::SysFreeString(tag);
                result.error = "GetUploadChunk failed after " + std::to_string(result.bundles) + " bundles";
                break;
            }
            uint64_t total = 0;
            for (;;) {
                ULONG got = 0;
                const uint64_t room = posted.size() - total;
                if (room == 0 || FAILED(content->Read(posted.data() + total, static_cast<ULONG>(room), &got)) ||
                    got == 0)
                    break;
                total += got;
            }
            content->Release();
            // Every bundle once, oldest first, each frame whole.
            const std::vector<uint32_t> numbers = TagNumbers(tag);
            for (uint32_t number : numbers)
                if (number != expected++) result.error = "bundle " + std::to_string(number) + " out of turn";
            if (total != numbers.size() * uint64_t{FrameSize()})
                result.error = "a chunk of " + std::to_string(numbers.size()) + " bundles held " +
                               std::to_string(total) + " bytes";
            result.bundles += numbers.size();
            ++result.chunks;
            hr = stream->UploadChunkResult(tag, 0, nullptr, &reserved);
            ::SysFreeString(tag);
            if (hr == kNothingLeft) break;
            if (hr != S_OK && result.error.empty()) result.error = "UploadChunkResult failed";
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stream->Terminate();
        stream->Release();
        ::SysFreeString(reserved);
        if (result.error.empty() && result.bundles != fixture.Slots())
            result.error = "the drain moved " + std::to_string(result.bundles) + " of " +
                           std::to_string(fixture.Slots()) + " bundles";
        return result;
    }

private:
    HMODULE module_ = nullptr;
    IClassFactory* factory_ = nullptr;
};

// The floor's store: each locked operation takes the log's named mutex,
// opens the log, reads its header, checks its identity and closes it.
class FloorStore {
public:
    explicit FloorStore(const Fixture& fixture) : fixture_(fixture) {}

    bool Count() {
        if (!SettingsPresent()) return false;
        return Operation(false, [](HANDLE) { return true; });
    }

    bool BundleSize() {
        return Operation(false, [](HANDLE) { return true; });
    }

    bool HandOut(uint64_t firstSlot, uint32_t count, unsigned char* chunk) {
        if (!Operation(false, [&](HANDLE file) {
                return ReadAt(file, fixture_.DataOffset() + firstSlot * kSlotSize, chunk,
                              static_cast<DWORD>(count) * kSlotSize);
            }))
            return false;
        char optionsPath[Tracking::kOptionsBufferSize];
        // As for the component, a user folder that cannot be found means
        // no options file, and so no raw copy: the lookup is the work.
        if (SUCCEEDED(Tracking::GetOptionsFilePath(optionsPath, sizeof optionsPath)))
            rawCopies_ += Tracking::ReadRawOutputOption(optionsPath) ? 1 : 0;
        return true;
    }

    // A chunk's result: the acknowledgement and the count after it share one
    // hold of the mutex, as the component's do; the last one also cuts the
    // emptied log down.
    bool AcknowledgeAndCount(uint64_t firstSlot, uint32_t count, bool shorten) {
        if (!SettingsPresent()) return false;
        return Operation(true, [&](HANDLE file) {
            zeros_.assign(4 * static_cast<std::size_t>(count), 0);
            if (!WriteAt(file, fixture_.IndexOffset() + 4 * firstSlot, zeros_.data(),
                         static_cast<DWORD>(zeros_.size())))
                return false;
            const Tracking::HeaderWordBytes counter = Tracking::EncodeHeaderWord(
                Tracking::LogHeaderWord::ChangeCounter,
                Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::ChangeCounter, header_) + 1);
            if (!WriteAt(file, counter.offset, counter.bytes, sizeof counter.bytes)) return false;
            std::memcpy(lastHeader_ + counter.offset, counter.bytes, sizeof counter.bytes);
            if (!shorten) return true;
            const uint64_t used = fixture_.DataOffset() + uint64_t{kSlotSize};
            if (size_ <= used) return true;
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(used);
            return ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != FALSE && ::SetEndOfFile(file) != FALSE;
        });
    }

    uint64_t IndexReads() const { return indexReads_; }
    uint64_t RawCopiesAsked() const { return rawCopies_; }

private:
    // A count looks for the settings document beside the log first.
    bool SettingsPresent() const {
        return ::GetFileAttributesA(fixture_.SettingsPath().c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    static bool ReadAt(HANDLE file, uint64_t offset, void* out, DWORD length) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        return ::ReadFile(file, out, length, &got, &at) != FALSE && got == length;
    }
    static bool WriteAt(HANDLE file, uint64_t offset, const void* in, DWORD length) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD put = 0;
        return ::WriteFile(file, in, length, &put, &at) != FALSE && put == length;
    }

    template <typename Body>
    bool Operation(bool update, Body body) {
        if (lock_.Acquire(fixture_.LogPath().c_str()) != Tracking::LogLockResult::Obtained) return false;
        const HANDLE file = ::CreateFileA(fixture_.LogPath().c_str(), GENERIC_READ | (update ? GENERIC_WRITE : 0),
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool ok = file != INVALID_HANDLE_VALUE && ReadAt(file, 0, header_, sizeof header_) && CheckIdentity(file) &&
                  body(file);
        if (file != INVALID_HANDLE_VALUE) ok = ::CloseHandle(file) != FALSE && ok;
        lock_.Release();
        return ok;
    }

    // The index read last still stands while the file, its length and its
    // header bytes are the ones seen then (or written by the floor since).
    bool CheckIdentity(HANDLE file) {
        BY_HANDLE_FILE_INFORMATION info;
        if (::GetFileInformationByHandle(file, &info) == FALSE) return false;
        const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        size_ = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        if (indexKnown_ && info.dwVolumeSerialNumber == volume_ && index == fileIndex_ && size_ == lastSize_ &&
            std::memcmp(header_, lastHeader_, sizeof header_) == 0)
            return true;
        index_.resize((fixture_.DataOffset() - fixture_.IndexOffset()) / 4);
        if (!ReadAt(file, fixture_.IndexOffset(), index_.data(), static_cast<DWORD>(4 * index_.size()))) return false;
        volume_ = info.dwVolumeSerialNumber;
        fileIndex_ = index;
        lastSize_ = size_;
        std::memcpy(lastHeader_, header_, sizeof header_);
        indexKnown_ = true;
        ++indexReads_;
        return true;
    }

    const Fixture& fixture_;
    Tracking::CLogLock lock_;
    unsigned char header_[Tracking::kLogHeaderSize] = {};
    unsigned char lastHeader_[Tracking::kLogHeaderSize] = {};
    std::vector<uint32_t> index_;
    bool indexKnown_ = false;
    DWORD volume_ = 0;
    uint64_t fileIndex_ = 0;
    uint64_t size_ = 0;
    uint64_t lastSize_ = 0;
    uint64_t indexReads_ = 0;
    uint64_t rawCopies_ = 0;
    std::vector<unsigned char> zeros_;
};

Drained DrainAtFloor(const Fixture& fixture, const std::vector<uint32_t>& plan, std::vector<unsigned char>& posted) {
    Drained result;
    const auto start = std::chrono::steady_clock::now();
    FloorStore store(fixture);
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(posted.size());
    if (!store.Count() || !store.BundleSize()) result.error = "the floor could not read the log";
    uint64_t firstSlot = 0;
    for (std::size_t i = 0; result.error.empty() && i < plan.size(); ++i) {
        if (!store.HandOut(firstSlot, plan[i], chunk.get())) {
            result.error = "the floor could not read a chunk";
            break;
        }
        std::memcpy(posted.data(), chunk.get(), std::size_t{plan[i]} * kSlotSize);
        if (!store.AcknowledgeAndCount(firstSlot, plan[i], i + 1 == plan.size())) {
            result.error = "the floor could not acknowledge a chunk";
            break;
        }
        firstSlot += plan[i];
        result.bundles += plan[i];
        ++result.chunks;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.error.empty() && store.IndexReads() != 1)
        result.error = "the floor read the index " + std::to_string(store.IndexReads()) + " times";
    if (result.error.empty() && store.RawCopiesAsked() != 0) result.error = "the options file asks for raw copies";
    if (result.error.empty() && result.bundles != fixture.Slots()) result.error = "the floor moved too few bundles";
    return result;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            options.smoke = true;
        } else if (arg == "--dll" && hasValue) {
            options.dll = argv[++i];
        } else if (arg == "--dir" && hasValue) {
            options.dir = argv[++i];
        } else if (arg == "--reps" && hasValue) {
            options.reps = std::atoi(argv[++i]);
        } else if (arg == "--slots" && hasValue) {
            options.slots = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--only" && hasValue) {
            const std::string which = argv[++i];
            if (which != "ours" && which != "floor") return false;
            options.ours = which == "ours";
            options.floor = which == "floor";
        } else {
            return false;
        }
    }
    if (options.smoke) {
        options.reps = 1;
        options.slots = 300;
    }
    return options.reps > 0 && options.slots > 0 && options.slots <= 16375;
}

std::string DefaultDll() {
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string own(path, length < MAX_PATH ? length : 0);
    return own.substr(0, own.find_last_of("\\/") + 1) + "ZODezazo.dll";
}

std::string MakeWorkFolder(const std::string& parent) {
    char temp[MAX_PATH];
    std::string root = parent;
    if (root.empty() && ::GetTempPathA(MAX_PATH, temp) != 0) root = temp;
    if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
    root += "zodezazo-win-drain-" + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryA(root.c_str(), nullptr);
    return root;
}

void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA found;
    const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                ::DeleteFileA(path.c_str());
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryA(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: zodezazo_win_drain_bench [--smoke] [--dll PATH] [--reps N] [--slots N<=16375] "
                     "[--only ours|floor] [--dir FOLDER]\n");
        return 2;
    }
    if (options.dll.empty()) options.dll = DefaultDll();
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("FAIL: COM would not start\n");
        return 1;
    }
    const std::string root = MakeWorkFolder(options.dir);
    int failures = 0;
    {
        Fixture fixture(root, options.slots);
        ComponentHost host(options.dll);
        if (!fixture.Ok() || (options.ours && !host.Ok())) {
            std::printf("FAIL: %s\n", fixture.Ok() ? ("cannot load " + options.dll).c_str() : "cannot write the log");
            failures = 1;
        }
        for (const uint32_t chunkSize : {64u * 1024u, 1024u * 1024u}) {
            if (failures != 0) break;
            const std::vector<uint32_t> plan = PlanChunks(options.slots, chunkSize);
            std::vector<unsigned char> posted(chunkSize);
            std::vector<double> ours;
            std::vector<double> floor;
            uint64_t chunks = 0;
            for (int rep = 0; rep < options.reps; ++rep) {
                // The two in alternation, so that the machine's load falls on both alike.
                for (int which = 0; which < 2; ++which) {
                    if ((which == 0 && !options.ours) || (which == 1 && !options.floor)) continue;
                    if (!fixture.Restore()) {
                        std::printf("FAIL: cannot restore the log\n");
                        ++failures;
                        continue;
                    }
                    const Drained drained =
                        which == 0 ? host.Drain(fixture, chunkSize, posted) : DrainAtFloor(fixture, plan, posted);
                    const char* name = which == 0 ? "ours" : "floor";
                    if (!drained.error.empty()) {
                        std::printf("FAIL: %s, %u-byte chunks: %s\n", name, chunkSize, drained.error.c_str());
                        ++failures;
                        continue;
                    }
                    if (drained.chunks != plan.size()) {
                        std::printf("FAIL: %s took %" PRIu64 " chunks of %u bytes, the plan %zu\n", name,
                                    drained.chunks, chunkSize, plan.size());
                        ++failures;
                    }
                    chunks = drained.chunks;
                    (which == 0 ? ours : floor).push_back(drained.seconds);
                    if (!options.smoke)
                        std::printf("rep %d %-5s %4u KiB chunks: %.4f s\n", rep, name, chunkSize / 1024,
                                    drained.seconds);
                }
            }
            if (!options.smoke && (!ours.empty() || !floor.empty())) {
                const double a = Median(ours);
                const double b = Median(floor);
                std::printf("%ux1KiB/full/guid1, %u KiB chunks (%" PRIu64 " chunks, %zu reps): ours %.4f s, "
                            "floor %.4f s, ours/floor %.2f, ours per chunk %.3f ms\n",
                            options.slots, chunkSize / 1024, chunks, std::max(ours.size(), floor.size()), a, b,
                            b > 0 ? a / b : 0.0, chunks ? 1000 * a / static_cast<double>(chunks) : 0.0);
            }
        }
    }
    RemoveTree(root);
    ::CoUninitialize();
    if (options.smoke && failures == 0) std::printf("every bundle came once, from the component and the floor\n");
    return failures == 0 ? 0 : 1;
}
