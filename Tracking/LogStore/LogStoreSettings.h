#pragma once
// What the log store needs from the application's settings, handed in by its
// owner: the store itself reads no settings. Each call names the log it is
// about; where its settings lie is the source's business.

#include <cstdint>

namespace Tracking {

class ILogStoreSettings {
public:
    // Whether the application's settings document for the log is there.
    // Without it the application has not set tracking up.
    virtual bool DocumentPresent(const char* logPath) = 0;
    // The bundle size the settings name, the size the application creates
    // its log with; 0 when they cannot be read.
    virtual uint16_t BundleSize(const char* logPath) = 0;
    // Builds the key block for userId into destination (length: room on
    // entry, block length on return). False, with length 0, when it cannot be
    // built. Costly (public-key work): the store asks only while the log
    // wants the key block.
    virtual bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination,
                               uint32_t& length) = 0;
    // Whether a key block can be built for userId now, so that a count
    // never promises one that no chunk can carry. Asked only while the log
    // wants the key block.
    virtual bool KeyBlockBuildable(const char* logPath, uint64_t userId) = 0;

protected:
    ~ILogStoreSettings() = default;
};

}  // namespace Tracking
