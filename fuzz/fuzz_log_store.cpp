// The log store over arbitrary file bytes: the input's first byte names the
// GUID mode (its lowest bit) and the rest is written as the event log; a real
// sealed settings document (with a real public key, so that a pending key
// block is built) lies beside it, and a fresh CLogIO counts, hands out,
// acknowledges and counts again. One mode per input, so that the fuzzer
// learns which bytes of a log matter in which mode; the seeds hold every log
// in both. Beyond the sanitizers' reports, every chunk must be a run of whole
// frames in step with its cookie, and an acknowledgement must never raise
// the pending count.

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "SettingsFixture.h"
#include "UploadController/SettingsBesideLog.h"

namespace {

struct Setup {
    std::string logPath;
};

const Setup& GetSetup() {
    static const Setup setup = [] {
        Fuzz::InstallKeyMaterial();
        Setup s;
        s.logPath = Fuzz::WorkPath("ek/events_v1.log");
        const auto& key = TestSupport::TestRsaKey::Shared(1024);
        if (!TestSupport::WriteSettingsBeside(s.logPath, TestSupport::CompleteSettings(key.PublicKeyInfo()))) {
            std::fprintf(stderr, "cannot write the settings document\n");
            std::abort();
        }
        return s;
    }();
    return setup;
}

// The cookie's decimal items; the cookie is the store's own text, so any
// other character is a finding, and so is more than it can hold. Fixed
// storage: the target allocates nothing of its own for an input.
struct CookieItems {
    uint32_t numbers[Tracking::CCookie::kMaxNumbers];
    std::size_t count = 0;
};

void CookieNumbers(const char* cookie, CookieItems& items) {
    uint64_t value = 0;
    bool digits = false;
    for (const char* p = cookie;; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            FUZZ_CHECK(value <= UINT32_MAX);
            digits = true;
            continue;
        }
        FUZZ_CHECK(*p == ',' || *p == '\0');
        FUZZ_CHECK(digits);
        FUZZ_CHECK(items.count < Tracking::CCookie::kMaxNumbers);
        items.numbers[items.count++] = static_cast<uint32_t>(value);
        value = 0;
        digits = false;
        if (*p == '\0') break;
    }
}

// The chunk is the frames the cookie names, in its order, and nothing else.
void CheckChunk(const unsigned char* chunk, uint32_t length, const char* cookie, Tracking::GuidMode guidMode) {
    FUZZ_CHECK(std::strlen(cookie) < Tracking::kCookieCapacity);
    CookieItems items;
    CookieNumbers(cookie, items);
    const uint32_t* numbers = items.numbers;
    uint64_t at = 0;
    for (std::size_t i = 0; i < items.count; ++i) {
        const bool keyBlock = numbers[i] == 0;
        // The number 0 stands only first.
        FUZZ_CHECK(!keyBlock || i == 0);
        const Tracking::GuidMode form = keyBlock ? Tracking::GuidMode::Vek0 : guidMode;
        const uint64_t prefix = Tracking::FramePrefixSize(form);
        FUZZ_CHECK(at + prefix <= length);
        Tracking::FramePrefix frame;
        FUZZ_CHECK(Tracking::DecodeFramePrefix(form, chunk + at, frame));
        const uint32_t payload = frame.payloadLength;
        FUZZ_CHECK(frame.number == numbers[i]);
        FUZZ_CHECK(at + prefix + payload <= length);
        at += prefix + payload;
    }
    FUZZ_CHECK(at == length);
}

void Exercise(const std::string& logPath, const uint8_t* data, size_t size, unsigned char guidByte) {
    Fuzz::WriteWholeFile(logPath, data, size);
    Tracking::CLogIO io;
    io.SetLogPath(logPath.c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    io.SetGuidOn(guidByte);
    const Tracking::GuidMode guidMode = Tracking::GuidModeFromByte(guidByte);

    const int32_t before = io.GetPendingCount();
    FUZZ_CHECK(before >= 0);
    (void)io.GetBundleSize();

    // A roomy chunk, then one too small for most frames; the limit below the
    // capacity lets the store use its one-eighth allowance.
    static unsigned char chunk[16384];
    for (uint32_t capacity : {static_cast<uint32_t>(sizeof chunk), 300u}) {
        uint32_t length = capacity;
        const uint32_t limit = capacity - capacity / 9;
        const char* cookie = io.GetBundles(chunk, &length, limit);
        FUZZ_CHECK(length <= capacity);
        FUZZ_CHECK(io.LockDepth() == 0);
        if (cookie == nullptr) continue;
        CheckChunk(chunk, length, cookie, guidMode);
        // A copy: the store empties its own cookie on acknowledging.
        char tag[Tracking::kCookieCapacity];
        std::memcpy(tag, cookie, std::strlen(cookie) + 1);
        io.AcknowledgeUpload(tag);
        FUZZ_CHECK(io.Cookie()[0] == '\0');
        const int32_t after = io.GetPendingCount();
        FUZZ_CHECK(after >= 0 && after <= before);
    }

    // The status word's own path: a bit set in memory goes to the file.
    io.SetStatusFlag(Tracking::StatusSuspend, true);
    io.RequestKeyResend();
    (void)io.ReadLog();
    FUZZ_CHECK(io.LockDepth() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& setup = GetSetup();
    if (size == 0) return 0;
    Exercise(setup.logPath, data + 1, size - 1, static_cast<unsigned char>(data[0] & 1));
    return 0;
}
