#pragma once
// Linux only. The file-backed registry's hive in memory (keys by identity,
// their values, the tree walked from the root) and its text format, as
// ComRuntime/Registry.h describes them. Nothing here touches a file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ComRuntime/Registry.h"

namespace ComRuntime::RegistryHive {

inline constexpr uint64_t kRootId = 1;
inline constexpr std::size_t kMaxNameComponent = 255;
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::size_t kMaxValueName = 16383;
inline constexpr uint64_t kMaxValueBytes = 1024 * 1024;
// Bounds what a reader takes into memory from a file anybody may have edited.
inline constexpr uint64_t kMaxHiveBytes = 64 * 1024 * 1024;

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

struct Key {
    std::string name;
    uint64_t id = 0;
    std::vector<Value> values;                  // in the order first written
    std::vector<std::unique_ptr<Key>> subkeys;  // in case-insensitive name order
};

struct Hive {
    uint64_t nextId = kRootId + 1;
    Key root;
    Hive() { root.id = kRootId; }
};

// Key and value names compare without regard to ASCII case.
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualNoCase(std::string_view a, std::string_view b);

// Splits a caller's subkey path into its components. Null or "" is the key
// itself; one trailing "\" is tolerated, an empty component elsewhere is not.
LONG SplitSubKey(const char* subKey, std::vector<std::string>& parts);

Key* FindChild(Key& parent, std::string_view name);
Key* FindById(Key& key, uint64_t id);
Key* FindPath(Key& start, const std::vector<std::string>& parts);
// Keys hold no links to their parents: the tree is walked from the root.
Key* FindParent(Key& key, const Key* child);
// Adds a subkey in its place of the case-insensitive name order.
Key& AddChild(Key& parent, std::string name, uint64_t id);
Value* FindValue(Key& key, std::string_view name);

// The hive as the text of the file "hive", and back; ParseHive is false for
// anything SerializeHive would not have written.
std::string SerializeHive(const Hive& hive);
bool ParseHive(std::string_view text, Hive& hive);

}  // namespace ComRuntime::RegistryHive
