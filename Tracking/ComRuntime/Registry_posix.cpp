// The Reg* functions of the Linux build over the file-backed hive
// (ComRuntime/Registry.h): key handles, rights, and the copies into callers'
// buffers. The hive and its text format are RegistryHive_posix.cpp's, the
// folder, the lock and the atomic replace RegistryStore_posix.cpp's.

#include "ComRuntime/Registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ComRuntime/RegistryHive_posix.h"
#include "ComRuntime/RegistryStore_posix.h"

// The handle behind an HKEY: which key (by identity, not by name) and what
// the opener asked to do with it.
struct HKEY__ {
    // ResolveKey looks the id up again in the hive of each call, since a Key pointer is good only
    // for the hive that one call has read.
    uint64_t id;
    // Already mapped by EffectiveAccess when the handle was made, so ResolveKey can compare plain
    // bits and need not know the generic rights.
    REGSAM access;
};

namespace {

using namespace ComRuntime::RegistryHive;
using ComRuntime::RegistryStore::Change;
using ComRuntime::RegistryStore::Inspect;

// Generic and special rights as the system maps them for keys.
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;

// Characters as the wide functions count them: UTF-16 units of UTF-8 text.
DWORD Utf16Length(std::string_view text) {
    // "a", "é", "€" and an emoji take 1, 2, 3 and 4 bytes of UTF-8 and count 1, 1, 1 and 2 units:
    // 10 bytes give 5.
    DWORD units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // every lead or single byte starts a character
        if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
    }
    return units;
}

// ---------------------------------------------------------------- handles

// Everything the process shares: one mutex for every operation (registry
// calls are rare and short), and the set of open handles, so that a stale or
// made-up handle is refused instead of followed.
struct ProcessState {
    // Not recursive: code that runs inside Guarded must not call another Reg* function, or it
    // would wait for itself.
    std::mutex mutex;
    // The set does not own what it points to: NewHandle puts a handle in and RegCloseKey takes it
    // out and deletes it. Both do so under the mutex.
    std::unordered_set<HKEY__*> handles;
};

ProcessState& State() {
    // Destroyed with the library, which may be unloaded long before the
    // process ends.
    static ProcessState state;
    return state;
}

// The root is a predefined value and not a pointer to an HKEY__, so this must be asked before a
// handle is looked up, followed or deleted.
bool IsRoot(HKEY key) { return key == HKEY_CLASSES_ROOT; }

// The mask first drops the generic bits, then each of them adds the key rights it stands for. A
// request of kGenericRead alone is 0 after the mask and ends as KEY_READ.
REGSAM EffectiveAccess(REGSAM desired) {
    REGSAM access = desired & KEY_ALL_ACCESS;
    // No key carries permissions of its own here, so the most that can be allowed is everything.
    if (desired & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    if (desired & kGenericRead) access |= KEY_READ;
    if (desired & kGenericWrite) access |= KEY_WRITE;
    return access;
}

// The key of a handle in this version of the hive, and the rights it holds.
LONG ResolveKey(HKEY handle, Hive& hive, REGSAM needed, Key*& key) {
    // These two defaults serve the root, which has no handle object to read them from.
    REGSAM access = KEY_ALL_ACCESS;
    uint64_t id = kRootId;
    if (!IsRoot(handle)) {
        // The set compares pointer values only, so a stale pointer is not followed. The fields
        // below may be read only once this test has passed.
        if (handle == nullptr || State().handles.count(handle) == 0) return ERROR_INVALID_HANDLE;
        access = handle->access;
        id = handle->id;
    }
    key = FindById(hive.root, id);
    // The handle itself is still valid and still has to be closed; its key was removed through
    // another handle or by another process. A key created again under the same name has a new id
    // and does not revive it.
    if (key == nullptr) return ERROR_KEY_DELETED;
    // Each needed bit must be held: a handle opened with KEY_READ fails where KEY_SET_VALUE is
    // needed. Callers that pass 0 ask only that the key still exists.
    if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Changes the shared set without locking, so it may be called only from a body that runs inside
// Guarded.
LONG NewHandle(uint64_t id, REGSAM desired, PHKEY result) {
    // The unique_ptr keeps the object until the set has taken its address: if the insert throws,
    // the object is freed and the caller's handle stays null.
    auto handle = std::make_unique<HKEY__>(HKEY__{id, EffectiveAccess(desired)});
    State().handles.insert(handle.get());
    *result = handle.release();
    return ERROR_SUCCESS;
}

// Every entry point: one at a time in the process, and no exception out.
template <class Body>
LONG Guarded(Body&& body) {
    // The try encloses the lock as well, so a mutex that cannot be locked also comes back as an
    // error code. The guard is gone before a handler runs.
    try {
        std::lock_guard<std::mutex> guard(State().mutex);
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INVALID_PARAMETER;
    }
}

// Copies a name into a caller's buffer of capacity characters (terminator
// included); ERROR_MORE_DATA when it does not fit.
LONG CopyName(std::string_view name, LPSTR buffer, LPDWORD capacity) {
    if (buffer == nullptr || capacity == nullptr) return ERROR_INVALID_PARAMETER;
    // The sum is made in 64 bits so that it cannot wrap. A name of 5 characters needs a capacity
    // of 6; with 5 the call fails and leaves both the buffer and the capacity as they were.
    if (static_cast<uint64_t>(name.size()) + 1 > *capacity) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size());
    // The terminator is written but not counted: a name of 5 characters reports 5, although it
    // needed room for 6.
    buffer[name.size()] = '\0';
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands out a value's type and bytes; data null asks for the size alone.
LONG CopyData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD size) {
    // Without a size there is no bound for the copy.
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    // Set before the size is checked, so the caller learns the type even when the answer is
    // ERROR_MORE_DATA.
    if (type != nullptr) *type = value.type;
    if (size == nullptr) return ERROR_SUCCESS;
    DWORD needed = static_cast<DWORD>(value.data.size());
    if (data != nullptr) {
        // A value of 10 bytes and a buffer of 4 give ERROR_MORE_DATA with size set to 10 and the
        // buffer untouched, so the caller can allocate and ask again.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        // The bytes go out as they were stored; a string that was set without its terminator comes
        // back without one.
        std::memcpy(data, value.data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

// Serves both the A and the W function. The flag wide changes only the unit of the name lengths:
// "é" is 2 for A and 1 for W. Data lengths are bytes in both.
LONG QueryInfo(HKEY key, LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
               LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorSize,
               FILETIME* lastWriteTime, bool wide) {
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG result = ResolveKey(key, hive, KEY_QUERY_VALUE, found);
            if (result != ERROR_SUCCESS) return result;
            auto length = [wide](std::string_view text) {
                return wide ? Utf16Length(text) : static_cast<DWORD>(text.size());
            };
            // Zero is the answer for a key without subkeys or values. Name lengths leave out the
            // terminator, so a caller must add one when sizing a buffer.
            DWORD longestKey = 0, longestName = 0, longestData = 0;
            for (const auto& child : found->subkeys) longestKey = std::max(longestKey, length(child->name));
            for (const auto& value : found->values) {
                longestName = std::max(longestName, length(value.name));
                longestData = std::max(longestData, static_cast<DWORD>(value.data.size()));
            }
            // The results are written only after everything has been worked out, so a refused
            // handle leaves the caller's variables untouched. Each pointer may be null.
            if (subKeys != nullptr) *subKeys = static_cast<DWORD>(found->subkeys.size());
            if (maxSubKeyLength != nullptr) *maxSubKeyLength = longestKey;
            if (maxClassLength != nullptr) *maxClassLength = 0;
            if (values != nullptr) *values = static_cast<DWORD>(found->values.size());
            if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
            if (maxValueLength != nullptr) *maxValueLength = longestData;
            if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
            // The hive's answer has no write time to give, so the time is reported as zero, like
            // the class and descriptor lengths above.
            if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, sizeof(*lastWriteTime));
            return ERROR_SUCCESS;
        });
    });
}

}  // namespace

ZODEZAZO_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                  REGSAM desired, const LPSECURITY_ATTRIBUTES security, PHKEY result,
                                  LPDWORD disposition) {
    // The result is set to null right after this check, so a later failure cannot leave an old
    // handle in the caller's variable.
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&] {
        std::vector<std::string> parts;
        // Split before Change is entered, so a malformed path never reaches the lock file.
        LONG status = SplitSubKey(subKey, parts);
        if (status != ERROR_SUCCESS) return status;
        uint64_t id = 0;
        bool created = false;
        // Only the id leaves the lambda, because the Key objects belong to the hive that Change
        // holds for the length of the call.
        status = Change([&](Hive& hive, bool& changed) {
            Key* current = nullptr;
            LONG resolved = ResolveKey(key, hive, 0, current);
            if (resolved != ERROR_SUCCESS) return resolved;
            // Walks down from the handle's key and adds what is missing. For A\B\C with only A
            // present, B and C are added with two successive ids. An empty path adds nothing and
            // yields a new handle to the starting key.
            for (auto& part : parts) {
                Key* child = FindChild(*current, part);
                if (child == nullptr) {
                    child = &AddChild(*current, part, hive.nextId++);
                    created = true;
                }
                current = child;
            }
            id = current->id;
            // When the whole path was there already, changed stays false and the file is not
            // written again.
            changed = created;
            return static_cast<LONG>(ERROR_SUCCESS);
        });
        if (status != ERROR_SUCCESS) return status;
        // If any key on the path was missing, the ones below it were missing too, so created
        // speaks for the last key as well.
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return NewHandle(id, desired, result);
    });
}

ZODEZAZO_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&] {
        std::vector<std::string> parts;
        LONG status = SplitSubKey(subKey, parts);
        if (status != ERROR_SUCCESS) return status;
        uint64_t id = 0;
        // Reads without the lock file, so the key may be deleted before the new handle is first
        // used; ResolveKey then reports ERROR_KEY_DELETED.
        status = Inspect([&](Hive& hive) {
            Key* start = nullptr;
            LONG resolved = ResolveKey(key, hive, 0, start);
            if (resolved != ERROR_SUCCESS) return resolved;
            Key* found = FindPath(*start, parts);
            if (found == nullptr) return ERROR_FILE_NOT_FOUND;
            id = found->id;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        // The rights come from desired alone and are not limited by those of the handle the path
        // started from.
        return NewHandle(id, desired, result);
    });
}

ZODEZAZO_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                 DWORD size) {
    // Null data with size 0 is allowed and stores an empty value.
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    // A null name means the unnamed default value, the same as "". The view points into the
    // caller's string, which is enough because a new value takes its own copy below.
    std::string_view name = valueName != nullptr ? valueName : "";
    if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return Change([&](Hive& hive, bool& changed) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_SET_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            Value* value = FindValue(*found, name);
            if (value == nullptr) {
                found->values.push_back(Value{std::string(name), type, std::string()});
                // Taken after the push_back, which may move the vector's elements and so
                // invalidate earlier pointers to them.
                value = &found->values.back();
            }
            // Replaces the type and data of a value already there; its name keeps the spelling it
            // was first stored with.
            value->type = type;
            // The length is given, so zero bytes inside the data are kept. A string's terminator
            // is stored only if size counts it.
            value->data.assign(reinterpret_cast<const char*>(data), size);
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                   LPDWORD size) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    std::string_view name = valueName != nullptr ? valueName : "";
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_QUERY_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            Value* value = FindValue(*found, name);
            // The same code that RegOpenKeyExA gives for a missing key; here the key exists and
            // only the value is missing.
            if (value == nullptr) return ERROR_FILE_NOT_FOUND;
            // Copied inside the lambda, while the hive that owns the value is still alive.
            return CopyData(*value, type, data, size);
        });
    });
}

ZODEZAZO_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::string_view name = valueName != nullptr ? valueName : "";
    return Guarded([&] {
        return Change([&](Hive& hive, bool& changed) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_SET_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            // Searched here because erase needs an iterator. Case does not matter:
            // "threadingmodel" finds "ThreadingModel".
            auto at = std::find_if(found->values.begin(), found->values.end(),
                                   [&](const Value& v) { return EqualNoCase(v.name, name); });
            if (at == found->values.end()) return ERROR_FILE_NOT_FOUND;
            // The later values move down by one, so a caller that deletes while enumerating must
            // ask RegEnumValueA for the same index again.
            found->values.erase(at);
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    // Null is refused although "" is accepted, so that a forgotten name cannot delete the handle's
    // own key.
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        std::vector<std::string> parts;
        LONG status = SplitSubKey(subKey, parts);
        if (status != ERROR_SUCCESS) return status;
        // "" deletes the key of the handle itself; the root stays.
        if (parts.empty() && IsRoot(key)) return ERROR_ACCESS_DENIED;
        return Change([&](Hive& hive, bool& changed) {
            Key* start = nullptr;
            LONG resolved = ResolveKey(key, hive, 0, start);
            if (resolved != ERROR_SUCCESS) return resolved;
            Key* target = FindPath(*start, parts);
            if (target == nullptr) return ERROR_FILE_NOT_FOUND;
            // Only a key without subkeys can go, so callers delete from the bottom up. Its values
            // do not hold it back and go with it.
            if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
            Key* parent = FindParent(hive.root, target);
            // A handle opened on the root with an empty path is not HKEY_CLASSES_ROOT itself and
            // passes the test above; the missing parent stops it here.
            if (parent == nullptr) return ERROR_ACCESS_DENIED;
            auto& siblings = parent->subkeys;
            // Compares addresses, and the parent was found through this very target, so the search
            // cannot miss. The erase destroys the key: target must not be used afterwards. Handles
            // still open on it stay in the set until closed.
            siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                                        [&](const auto& k) { return k.get() == target; }));
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                                LPSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime) {
    if (name == nullptr || nameLength == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_ENUMERATE_SUB_KEYS, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            // The index is a position in the hive as this call reads it. Each call reads anew, so
            // a change between two calls can make an enumeration skip or repeat a key.
            if (index >= found->subkeys.size()) return ERROR_NO_MORE_ITEMS;
            LONG copied = CopyName(found->subkeys[index]->name, name, nameLength);
            if (copied != ERROR_SUCCESS) return copied;
            if (keyClass != nullptr && classLength != nullptr && *classLength > 0) *keyClass = '\0';
            if (classLength != nullptr) *classLength = 0;
            if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, sizeof(*lastWriteTime));
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_QUERY_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
            const Value& value = found->values[index];
            // The name goes out before the data is checked. After ERROR_MORE_DATA for the data,
            // valueNameLength already holds the name's length: 64 has become 5 for a name of 5,
            // and a retry must set it back, as 5 leaves no room for the terminator.
            LONG copied = CopyName(value.name, valueName, valueNameLength);
            if (copied != ERROR_SUCCESS) return copied;
            return CopyData(value, type, data, size);
        });
    });
}

ZODEZAZO_API LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                   LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                   LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    // The last argument asks for name lengths in bytes, which is what the A functions count.
    LONG result = QueryInfo(key, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength,
                            maxValueLength, securityDescriptorSize, lastWriteTime, false);
    if (result == ERROR_SUCCESS && classLength != nullptr) {
        // Keys have no class, so the answer is an empty string, written only if the buffer has
        // room for the terminator.
        if (keyClass != nullptr && *classLength > 0) *keyClass = '\0';
        *classLength = 0;
    }
    return result;
}

ZODEZAZO_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                   LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                   LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    // The last argument asks for name lengths in UTF-16 units, so that a W caller can size its
    // buffers by them.
    LONG result = QueryInfo(key, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength,
                            maxValueLength, securityDescriptorSize, lastWriteTime, true);
    if (result == ERROR_SUCCESS && classLength != nullptr) {
        if (keyClass != nullptr && *classLength > 0) *keyClass = 0;
        *classLength = 0;
    }
    return result;
}

ZODEZAZO_API LONG RegCloseKey(HKEY key) {
    // The root was never allocated; closing it does nothing and may be repeated.
    if (IsRoot(key)) return ERROR_SUCCESS;
    return Guarded([&] {
        auto& handles = State().handles;
        // A second close of the same handle is not found and is refused, where a plain delete
        // would free it twice. Null ends here too.
        auto at = handles.find(key);
        if (at == handles.end()) return ERROR_INVALID_HANDLE;
        // Taken out before the delete, so the set never holds the address of a freed handle. The
        // hive is not read: a handle closes even when its key is gone.
        handles.erase(at);
        delete key;
        return ERROR_SUCCESS;
    });
}

