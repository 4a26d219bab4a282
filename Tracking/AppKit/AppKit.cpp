// The kit's C functions: arguments checked, C++ kept behind the boundary
// (no exception leaves it), results as the one enum of the header.
#include <cstring>
#include <new>

#include "AppKit/AppLog.h"
#include "AppKit/AppSettings.h"
#include "AppKit/zodezazo_app.h"

struct zodezazo_log {
    Tracking::CAppLog log;
};

namespace {

// Runs body, turning what it throws into a result: the kit allocates with
// the standard library, whose only failure here is memory.
template <typename Body>
zodezazo_result Guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ZODEZAZO_E_OUT_OF_MEMORY;
    } catch (...) {
        return ZODEZAZO_E_IO;
    }
}

}  // namespace

extern "C" {

const char* ZODEZAZO_APP_CALL zodezazo_result_message(zodezazo_result result) {
    switch (result) {
        case ZODEZAZO_OK:
            return "done";
        case ZODEZAZO_E_INVALID_ARGUMENT:
            return "invalid argument: a null pointer, or a value out of range";
        case ZODEZAZO_E_NOT_FOUND:
            return "not found: the folder or file does not exist";
        case ZODEZAZO_E_NOT_REGULAR_FILE:
            return "not a regular file: something else stands at the file's name, or it cannot be opened";
        case ZODEZAZO_E_BAD_FORMAT:
            return "bad format: the file is not a log or settings document of this installation";
        case ZODEZAZO_E_TOO_LARGE:
            return "too large: the bundle does not fit the log's slot, or a path or file its limit";
        case ZODEZAZO_E_LOCKED:
            return "locked: the log's lock could not be had within 2 seconds";
        case ZODEZAZO_E_IO:
            return "input/output error: reading or writing the file failed";
        case ZODEZAZO_E_NO_KEY_MATERIAL:
            return "no key material: no usable file key material (ZODEZAZO_KEY_MATERIAL or filekeys.bin)";
        case ZODEZAZO_E_CRYPTO:
            return "cipher error: the document does not decrypt with the key material, or the cipher failed";
        case ZODEZAZO_E_OUT_OF_MEMORY:
            return "out of memory";
        case ZODEZAZO_E_FULL:
            return "log full: the log has given out its last bundle number";
    }
    return "unknown result code";
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_open(const char* base_folder, zodezazo_log** log) {
    if (base_folder == nullptr || base_folder[0] == '\0' || log == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    return Guarded([&] {
        zodezazo_log* opened = new zodezazo_log;
        const zodezazo_result result = opened->log.Open(base_folder);
        if (result != ZODEZAZO_OK) {
            delete opened;
            return result;
        }
        *log = opened;
        return ZODEZAZO_OK;
    });
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_close(zodezazo_log* log) {
    if (log == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    delete log;
    return ZODEZAZO_OK;
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_path(const zodezazo_log* log, char* path, size_t capacity) {
    if (log == nullptr || path == nullptr || capacity == 0) return ZODEZAZO_E_INVALID_ARGUMENT;
    const char* logPath = log->log.LogPath();
    const size_t length = std::strlen(logPath);
    if (length >= capacity) return ZODEZAZO_E_TOO_LARGE;
    std::memcpy(path, logPath, length + 1);
    return ZODEZAZO_OK;
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_guid_mode(const zodezazo_log* log, int* guid_mode) {
    if (log == nullptr || guid_mode == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    *guid_mode = Tracking::GuidModeByte(log->log.GuidMode());
    return ZODEZAZO_OK;
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_add_bundle(zodezazo_log* log, const void* payload, uint32_t length,
                                                          const unsigned char* record_id, uint32_t* bundle_number) {
    if (log == nullptr || bundle_number == nullptr || (payload == nullptr && length != 0))
        return ZODEZAZO_E_INVALID_ARGUMENT;
    return Guarded([&] {
        uint32_t number = 0;
        const zodezazo_result result =
            log->log.AddBundle(static_cast<const unsigned char*>(payload), length, record_id, number);
        if (result == ZODEZAZO_OK) *bundle_number = number;
        return result;
    });
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_set_durable(zodezazo_log* log, int durable) {
    if (log == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    log->log.SetDurable(durable != 0);
    return ZODEZAZO_OK;
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_read_status(zodezazo_log* log, uint32_t* flags) {
    if (log == nullptr || flags == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    return Guarded([&] {
        uint32_t word = 0;
        const zodezazo_result result = log->log.ReadStatus(word);
        if (result == ZODEZAZO_OK) *flags = word;
        return result;
    });
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_clear_status(zodezazo_log* log, uint32_t flags) {
    if (log == nullptr || (flags & ~ZODEZAZO_STATUS_APPLICATION_FLAGS) != 0) return ZODEZAZO_E_INVALID_ARGUMENT;
    return Guarded([&] { return log->log.ClearStatus(flags); });
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_settings_seal(const char* base_folder, const zodezazo_settings* settings) {
    if (base_folder == nullptr || base_folder[0] == '\0' || settings == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    return Guarded([&] { return Tracking::SealInstallationSettings(base_folder, *settings); });
}

zodezazo_result ZODEZAZO_APP_CALL zodezazo_settings_open(const char* base_folder, zodezazo_settings* settings) {
    if (base_folder == nullptr || base_folder[0] == '\0' || settings == nullptr) return ZODEZAZO_E_INVALID_ARGUMENT;
    return Guarded([&] { return Tracking::OpenInstallationSettings(base_folder, *settings); });
}

}  // extern "C"
