#pragma once
// TrackingFileIO: small files kept encrypted on disk, read and written whole.
// The whole file is the AES-128-CBC ciphertext (PKCS#7 padding) of the content:
// no header, no length, no stored IV. Key and IV come from the file kind, a
// small number the caller names (the settings document is kind 1), through
// the file key material of KeyMaterial.h.
//
// Every operation returns true on success, writes no message and keeps no
// state. An in/out length holds the destination's capacity on entry and the
// bytes produced on return, and changes only on success; after a failure the
// destination may hold partial data.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Util/SecureBuffer.h"

namespace Tracking {

inline constexpr uint32_t kSettingsFileKind = 1;
// Sizes come from a 32-bit file status record on the component's home system.
inline constexpr uint64_t kMaxWholeFileSize = 0x7FFFFFFF;

// Encrypts or decrypts input with the key and IV of fileKind. On success, when
// the result is shorter than the capacity, a zero byte follows it.
bool CryptBuffer(bool encrypt, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t& length, uint32_t fileKind);

// Reads the whole file at path and decrypts it into destination; the result
// is followed by a zero byte when there is room. An empty file fails.
bool ReadEncryptedFile(const char* path, unsigned char* destination, uint32_t& length, uint32_t fileKind);

// The same into a wiped buffer sized to the file: plain receives the
// decrypted content (Size() its length, a zero byte after it). Fails, with
// plain unchanged, when the content would be longer than limit bytes.
bool ReadEncryptedFile(const char* path, SecureBuffer& plain, uint32_t limit, uint32_t fileKind);

// Encrypts data and writes the ciphertext as the whole file at path, a new
// file that replaces whatever stood at the name (a symbolic link there is
// removed, never written through; a folder is refused). A failed write may
// leave a partial file, or none, behind.
bool WriteEncryptedFile(const char* path, const unsigned char* data, uint32_t dataLength, uint32_t fileKind);

// The content of one regular file, read at once: the size from the open
// file's status, one read of that many bytes. Complete() is true only when all
// of them came; a file of more than maxSize bytes, or anything but a regular
// file (a FIFO, a device, a folder), is not read at all.
class CWholeFile {
public:
    explicit CWholeFile(const char* path, uint64_t maxSize = kMaxWholeFileSize);
    CWholeFile(const CWholeFile&) = delete;
    CWholeFile& operator=(const CWholeFile&) = delete;

    const unsigned char* Data() const { return data_.get(); }
    uint32_t Length() const { return length_; }
    bool Complete() const { return complete_; }

private:
    std::unique_ptr<unsigned char[]> data_;
    uint32_t length_ = 0;
    bool complete_ = false;
};

}  // namespace Tracking
