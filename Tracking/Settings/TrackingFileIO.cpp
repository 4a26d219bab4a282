#include "Settings/TrackingFileIO.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "Platform/FileSystem.h"
#include "Settings/Crypto.h"
#include "Util/KeyMaterial.h"
#include "Util/SecureBuffer.h"
#include "Util/StdioFile.h"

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

    StdioFile file = OpenStdioFile(path, "wb");
    if (!file) return false;
    const std::size_t written = std::fwrite(cipherText.get(), 1, cipherLength, file.get());
    // A write that the stream only buffered is not on disk until the close works.
    const bool closed = std::fclose(file.release()) == 0;
    return written == cipherLength && closed;
}

CWholeFile::CWholeFile(const char* path, uint64_t maxSize) {
    if (path == nullptr) return;
    // Only a regular file is read, and its size comes from the open file:
    // a FIFO is never waited on, a device never read without end.
    Platform::FileStatus status;
    StdioFile file(Platform::OpenRegularFile(path, "rb", &status));
    if (!file || status.size > kMaxWholeFileSize || status.size > maxSize) return;
    // One read straight into the array: a stream buffer would only add a
    // copy, and an allocation and a status call of its own to size itself.
    if (std::setvbuf(file.get(), nullptr, _IONBF, 0) != 0) return;
    const uint32_t size = static_cast<uint32_t>(status.size);
    // One byte more than the size, so that an empty file still has an array
    // and a file that grew since its status was taken reads no further than
    // the size that was measured.
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[static_cast<std::size_t>(size) + 1]);
    if (!data) return;
    const std::size_t got = size == 0 ? 0 : std::fread(data.get(), 1, size, file.get());
    if (got != size) return;
    data_ = std::move(data);
    length_ = size;
    complete_ = true;
}

}  // namespace Tracking
