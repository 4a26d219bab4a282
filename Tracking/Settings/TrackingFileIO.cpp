#include "Settings/TrackingFileIO.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "Platform/FileSystem.h"
#include "Settings/Crypto.h"
#include "Util/KeyMaterial.h"
#include "Util/SecureBuffer.h"

namespace Tracking {

bool CryptBuffer(bool encrypt, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t& length, uint32_t fileKind) {
    CCipherKey cipher;
    {
        SecureArray<kFileKeySize> key;
        SecureArray<kFileKeySize> iv;
        if (!GetFileKindKey(fileKind, key.data(), iv.data())) return false;
        cipher.SetKey(key.data(), static_cast<uint32_t>(key.size()), iv.data());
    }
    uint32_t produced = length;
    const bool done = encrypt ? cipher.Encrypt(input, inputLength, output, produced)
                              : cipher.Decrypt(input, inputLength, output, produced);
    if (!done) return false;
    if (produced < length) output[produced] = 0;
    length = produced;
    return true;
}

bool ReadEncryptedFile(const char* path, unsigned char* destination, uint32_t& length, uint32_t fileKind) {
    if (path == nullptr || destination == nullptr) return false;
    // The plain text is at most one block shorter than the file: a file that
    // cannot fit is not even read.
    CWholeFile file(path, static_cast<uint64_t>(length) + 16);
    if (!file.Complete() || file.Length() == 0) return false;
    // CryptBuffer already puts the zero byte after a result that leaves room.
    return CryptBuffer(false, file.Data(), file.Length(), destination, length, fileKind);
}

bool ReadEncryptedFile(const char* path, SecureBuffer& plain, uint32_t limit, uint32_t fileKind) {
    if (path == nullptr) return false;
    CWholeFile file(path, static_cast<uint64_t>(limit) + 16);
    if (!file.Complete() || file.Length() == 0) return false;
    // The plain text is shorter than its ciphertext, so a buffer of the
    // file's length holds it and the zero byte after it.
    SecureBuffer decrypted;
    if (!decrypted.Allocate(file.Length())) return false;
    uint32_t length = file.Length() < limit ? file.Length() : limit;
    if (!CryptBuffer(false, file.Data(), file.Length(), decrypted.Data(), length, fileKind)) return false;
    decrypted.Shrink(length);
    plain = std::move(decrypted);
    return true;
}

bool WriteEncryptedFile(const char* path, const unsigned char* data, uint32_t dataLength, uint32_t fileKind) {
    if (path == nullptr || (data == nullptr && dataLength != 0)) return false;
    // The ciphertext is at most one block longer than the data; the spare
    // room keeps the sum clear of the 32-bit limit's edge cases.
    const uint64_t room = static_cast<uint64_t>(dataLength) + 1024;
    if (room > 0xFFFFFFFFull) return false;
    std::unique_ptr<unsigned char[]> cipherText(new (std::nothrow) unsigned char[room]);
    if (!cipherText) return false;
    uint32_t cipherLength = static_cast<uint32_t>(room);
    if (!CryptBuffer(true, data, dataLength, cipherText.get(), cipherLength, fileKind)) return false;

    // A new file made where nothing stands, the way raw copies are written:
    // a link planted at the name is removed, never written through.
    return static_cast<bool>(Platform::WriteNewFile(path, cipherText.get(), cipherLength));
}

CWholeFile::CWholeFile(const char* path, uint64_t maxSize) {
    if (path == nullptr) return;
    // Only a regular file is read, and its size comes from the open file:
    // a FIFO is never waited on, a device never read without end. One read
    // goes straight into the array, with no stream buffer in between.
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
    const auto allocate = [&](std::size_t measured) {
        // One byte more than the size, so that an empty file still has an
        // array.
        data.reset(new (std::nothrow) unsigned char[measured + 1]);
        size = measured;
        return data.get();
    };
    if (!Platform::ReadWholeFile(path, maxSize < kMaxWholeFileSize ? maxSize : kMaxWholeFileSize, allocate)) return;
    data_ = std::move(data);
    length_ = static_cast<uint32_t>(size);
    complete_ = true;
}

}  // namespace Tracking
