// The INI reader on arbitrary files: the input is written as the file and
// read with the keys the component asks for and a few others, at several
// capacities, and through the two option readers built on it. Every result
// must be terminated inside the buffer, shorter than the capacity, and a piece
// of the file or of the default: nothing may come from anywhere else.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LogStore/LogPlacement.h"
#include "Platform/IniFile.h"
#include "UploadController/Diagnostics.h"

namespace {

bool Contains(const uint8_t* data, size_t size, const char* piece, size_t length) {
    if (length == 0) return true;
    return ::memmem(data, size, piece, length) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = Fuzz::WorkPath("ini/vxek.ini");
    Fuzz::WriteWholeFile(path, data, size);

    struct Lookup {
        const char* section;
        const char* key;
        const char* defaultValue;
    };
    static const Lookup kLookups[] = {
        {"Tracking", "TrackingRawOutput", "false"},
        {"TrackingGUID", "GUIDON", "1"},
        {"tracking", "trackingrawoutput", nullptr},
        {"", "", "default with trailing spaces   "},
        {"a", "b", ""},
    };
    static const uint32_t kCapacities[] = {1, 2, 5, 1284};

    std::vector<char> out(1284 + 16);
    for (const Lookup& lookup : kLookups) {
        for (uint32_t capacity : kCapacities) {
            std::memset(out.data(), 0x5A, out.size());
            const uint32_t copied =
                Platform::ReadIniString(path.c_str(), lookup.section, lookup.key, lookup.defaultValue, out.data(),
                                        capacity);
            FUZZ_CHECK(copied < capacity);
            FUZZ_CHECK(out[copied] == '\0');
            for (std::size_t i = capacity; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0x5A);
            const char* fallback = lookup.defaultValue != nullptr ? lookup.defaultValue : "";
            FUZZ_CHECK(Contains(data, size, out.data(), copied) ||
                       std::strncmp(out.data(), fallback, copied) == 0);
        }
    }

    (void)Tracking::ReadRawOutputOption(path.c_str());
    const Tracking::GuidMode mode = Tracking::ReadGuidMode(path.c_str());
    FUZZ_CHECK(mode == Tracking::GuidMode::Vek0 || mode == Tracking::GuidMode::Vek1);
    return 0;
}
