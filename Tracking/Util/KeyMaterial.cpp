#include "Util/KeyMaterial.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/FileSystem.h"

namespace Tracking {

bool GetKeyMaterialPath(char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = '\0';
    const char* named = std::getenv(kKeyMaterialVariable);
    if (named != nullptr && named[0] != '\0') {
        const std::size_t length = std::strlen(named);
        if (length >= capacity) return false;
        std::memcpy(out, named, length + 1);
        return true;
    }
    char module[Platform::kMaxPath];
    if (!Platform::GetOwnModulePath(module, sizeof module)) return false;
    char drive[Platform::kMaxPath];
    char directory[Platform::kMaxPath];
    Platform::SplitPath(module, drive, directory, nullptr, nullptr);
    return Platform::MakePath(out, capacity, drive, directory, "filekeys", ".bin");
}

bool LoadFileKeyMaterial(SecureBuffer& material) {
    char path[Platform::kMaxPath];
    if (!GetKeyMaterialPath(path, sizeof path)) return false;
    // The size is that of the file opened, and the tables go straight into
    // wiped memory: no stream buffer holds a copy.
    Platform::RegularFile file;
    Platform::FileStatus status;
    if (!file.Open(path, Platform::RegularFile::Access::Read, &status) || status.size != kKeyMaterialSize)
        return false;
    SecureBuffer bytes;
    if (!bytes.Allocate(kKeyMaterialSize) || !file.ReadExactlyAt(0, bytes.Data(), kKeyMaterialSize)) return false;
    // A file that grew after its size was taken is no longer the one measured.
    unsigned char more = 0;
    if (file.ReadAt(kKeyMaterialSize, &more, 1) != 0) return false;
    material = std::move(bytes);
    return true;
}

bool DeriveFileKey(const unsigned char* material, uint32_t fileKind, unsigned char* key, unsigned char* iv) {
    if (material == nullptr || key == nullptr || iv == nullptr || fileKind >= kFileKindCount) return false;
    const unsigned char* fileKeyTable = material;
    const unsigned char* fileIvTable = material + kKeyTableSize;
    // Each table chooses the offset into the other: only the first 31 bytes
    // of either can become key or IV bytes.
    const std::size_t keyOffset = fileIvTable[fileKind] % 16;
    const std::size_t ivOffset = fileKeyTable[fileKind] % 16;
    std::memcpy(key, fileKeyTable + keyOffset, kFileKeySize);
    std::memcpy(iv, fileIvTable + ivOffset, kFileKeySize);
    return true;
}

bool GetFileKindKey(uint32_t fileKind, unsigned char* key, unsigned char* iv) {
    if (fileKind >= kFileKindCount) return false;
    SecureBuffer material;
    if (!LoadFileKeyMaterial(material)) return false;
    return DeriveFileKey(material.Data(), fileKind, key, iv);
}

}  // namespace Tracking
