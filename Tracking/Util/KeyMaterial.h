#pragma once
// The file key material: two tables of 217 bytes, FileKeyTable then
// FileIVTable, from which the key and IV of each file kind are taken. They are
// configuration of the deployment and must equal those of every program that
// reads or writes the same files, so they are never part of the code. They are
// read afresh from their file at every use, held only in wiped memory, and
// never written to a message or trace.
//
// The file is the one named by the environment variable ZODEZAZO_KEY_MATERIAL,
// else "filekeys.bin" beside the component's own shared library, and holds
// exactly the 434 bytes of the two tables.

#include <cstddef>
#include <cstdint>

#include "Util/SecureBuffer.h"

namespace Tracking {

inline constexpr std::size_t kKeyTableSize = 217;
inline constexpr std::size_t kKeyMaterialSize = 2 * kKeyTableSize;
inline constexpr uint32_t kFileKindCount = static_cast<uint32_t>(kKeyTableSize);  // kinds 0 to 216
inline constexpr std::size_t kFileKeySize = 16;
inline constexpr char kKeyMaterialVariable[] = "ZODEZAZO_KEY_MATERIAL";
inline constexpr char kKeyMaterialFileName[] = "filekeys.bin";

// Path of the key material file into out (capacity bytes with the terminator).
// An empty ZODEZAZO_KEY_MATERIAL counts as unset.
bool GetKeyMaterialPath(char* out, std::size_t capacity);

// Reads the key material file into material: exactly 434 bytes, or false (a
// missing file, or one of any other size, is refused).
bool LoadFileKeyMaterial(SecureBuffer& material);

// Key and IV of a file kind from the 434 bytes of material:
//   key = 16 bytes of FileKeyTable from FileIVTable[kind] mod 16,
//   IV  = 16 bytes of FileIVTable from FileKeyTable[kind] mod 16.
// False for a kind above 216.
bool DeriveFileKey(const unsigned char* material, uint32_t fileKind, unsigned char* key, unsigned char* iv);

// LoadFileKeyMaterial and DeriveFileKey in one step; the tables are wiped
// before it returns.
bool GetFileKindKey(uint32_t fileKind, unsigned char* key, unsigned char* iv);

}  // namespace Tracking
