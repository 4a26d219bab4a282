// The encrypted file module: whole files, key and IV by file kind, the zero
// byte after the result, and lengths that change only on success.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Settings/Crypto.h"
#include "SettingsFixture.h"
#include "Settings/TrackingFileIO.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::RandomBytes;
using TestSupport::ReadFileBytes;
using TestSupport::ScopedKeyMaterial;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

namespace {

bool Write(const std::string& path, const Bytes& data, uint32_t kind = kSettingsFileKind) {
    return WriteEncryptedFile(path.c_str(), data.data(), static_cast<uint32_t>(data.size()), kind);
}

}  // namespace

TEST(EncryptedFile, FileIsTheCiphertextUnderTheKindsKeyAndIv) {
    ScopedKeyMaterial material;
    TempDir dir;
    const Bytes data = RandomBytes(100);
    for (uint32_t kind : {0u, 1u, 216u}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(Write(dir / "file.bin", data, kind));
        const Bytes file = ReadFileBytes(dir / "file.bin");
        ASSERT_EQ(file.size(), 112u);

        // Decrypting with the key and IV that the tables give for the kind,
        // taken apart here independently of the module.
        CCipherKey key;
        key.SetKey(material.KindKey(kind).data(), 16, material.KindIv(kind).data());
        Bytes plain(112);
        uint32_t length = 112;
        ASSERT_TRUE(key.Decrypt(file.data(), 112, plain.data(), length));
        plain.resize(length);
        EXPECT_EQ(plain, data);
    }
}

TEST(EncryptedFile, RoundTripsAcrossLengths) {
    ScopedKeyMaterial material;
    TempDir dir;
    for (std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{4096},
                             std::size_t{204800}}) {
        SCOPED_TRACE(size);
        const Bytes data = RandomBytes(size);
        ASSERT_TRUE(Write(dir / "file.bin", data));
        EXPECT_EQ(ReadFileBytes(dir / "file.bin").size(), 16 * (size / 16 + 1));
        Bytes out(size + 1, 0xEE);
        uint32_t length = static_cast<uint32_t>(out.size());
        ASSERT_TRUE(ReadEncryptedFile((dir / "file.bin").c_str(), out.data(), length, kSettingsFileKind));
        ASSERT_EQ(length, size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(out[size], 0) << "zero byte after a result shorter than the room";
    }
}

TEST(EncryptedFile, EmptyDataGivesASixteenByteFileThatReadsAsNothing) {
    ScopedKeyMaterial material;
    TempDir dir;
    ASSERT_TRUE(Write(dir / "empty.bin", {}));
    EXPECT_EQ(ReadFileBytes(dir / "empty.bin").size(), 16u);
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t length = sizeof out;
    ASSERT_TRUE(ReadEncryptedFile((dir / "empty.bin").c_str(), out, length, kSettingsFileKind));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0xEE);
}

TEST(EncryptedFile, ExactCapacityHasNoTerminatorAndOneShortFails) {
    ScopedKeyMaterial material;
    TempDir dir;
    const Bytes data = RandomBytes(100);
    ASSERT_TRUE(Write(dir / "file.bin", data));

    Bytes out(101, 0xEE);
    uint32_t length = 100;
    ASSERT_TRUE(ReadEncryptedFile((dir / "file.bin").c_str(), out.data(), length, kSettingsFileKind));
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(out[100], 0xEE) << "no zero byte outside the room";

    length = 99;
    EXPECT_FALSE(ReadEncryptedFile((dir / "file.bin").c_str(), out.data(), length, kSettingsFileKind));
    EXPECT_EQ(length, 99u);
}

TEST(EncryptedFile, FilesThatAreNotWholeBlocksDoNotDecrypt) {
    ScopedKeyMaterial material;
    TempDir dir;
    ASSERT_TRUE(Write(dir / "good.bin", RandomBytes(20)));  // 32 bytes
    const Bytes good = ReadFileBytes(dir / "good.bin");
    for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{17}}) {
        SCOPED_TRACE(size);
        Bytes bytes = good;
        bytes.resize(size, 0x42);
        WriteFileBytes(dir / "cut.bin", bytes);
        Bytes out(64, 0xEE);
        uint32_t length = 64;
        EXPECT_FALSE(ReadEncryptedFile((dir / "cut.bin").c_str(), out.data(), length, kSettingsFileKind));
        EXPECT_EQ(length, 64u);
    }
    Bytes out(64);
    uint32_t length = 64;
    EXPECT_FALSE(ReadEncryptedFile((dir / "missing.bin").c_str(), out.data(), length, kSettingsFileKind));
    EXPECT_EQ(length, 64u);
}

TEST(EncryptedFile, WrongKindFails) {
    // Fixed tables and data, so that the one-in-256 chance of a wrong key
    // passing the padding check cannot make the outcome vary between runs.
    std::mt19937 generator(20240601);
    Bytes tables(434);
    for (auto& b : tables) b = static_cast<unsigned char>(generator());
    tables[217 + 1] = 0;  // kind 1: key from offset 0
    tables[217 + 2] = 5;  // kind 2: key from offset 5
    ScopedKeyMaterial material(tables);
    TempDir dir;
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
        Bytes data(64 + i);
        for (auto& b : data) b = static_cast<unsigned char>(generator());
        ASSERT_TRUE(Write(dir / "file.bin", data, 1));
        Bytes out(256);
        uint32_t length = 256;
        const bool read = ReadEncryptedFile((dir / "file.bin").c_str(), out.data(), length, 2);
        if (!read) {
            ++refused;
            EXPECT_EQ(length, 256u);
        } else {
            EXPECT_FALSE(length == data.size() && std::equal(data.begin(), data.end(), out.begin()));
        }
    }
    EXPECT_EQ(refused, 16);
}

TEST(EncryptedFile, KindsOutsideTheTablesFail) {
    ScopedKeyMaterial material;
    TempDir dir;
    EXPECT_FALSE(Write(dir / "file.bin", RandomBytes(10), 217));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));
    Bytes out(32);
    uint32_t length = 32;
    unsigned char in[16] = {};
    EXPECT_FALSE(CryptBuffer(true, in, 16, out.data(), length, 0xFFFFFFFFu));
    EXPECT_EQ(length, 32u);
}

TEST(EncryptedFile, WriteFailsWhereNoFileCanBeCreated) {
    ScopedKeyMaterial material;
    TempDir dir;
    EXPECT_FALSE(Write(dir / "no-such-folder/file.bin", RandomBytes(10)));
    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(Write(dir / "folder", RandomBytes(10)));
}

TEST(EncryptedFile, AWriteReplacesALinkAtTheNameAndLeavesWhatItNames) {
    ScopedKeyMaterial material;
    TempDir dir;
    const std::string target = dir / "elsewhere.xml";
    const std::string path = dir / "set.xml";
    const Bytes kept = RandomBytes(40);
    WriteFileBytes(target, kept);
    std::error_code error;
    std::filesystem::create_symlink(target, path, error);
    if (error) GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
    const Bytes data = RandomBytes(100);
    ASSERT_TRUE(Write(path, data));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(kept, ReadFileBytes(target));
    Bytes plain(200);
    uint32_t length = static_cast<uint32_t>(plain.size());
    ASSERT_TRUE(ReadEncryptedFile(path.c_str(), plain.data(), length, kSettingsFileKind));
    plain.resize(length);
    EXPECT_EQ(data, plain);
}

TEST(EncryptedFile, CryptBufferPutsTheZeroByteOnlyInsideTheRoom) {
    ScopedKeyMaterial material;
    const Bytes data = RandomBytes(16);
    Bytes out(40, 0xEE);
    uint32_t length = 33;
    ASSERT_TRUE(CryptBuffer(true, data.data(), 16, out.data(), length, 1));
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(out[32], 0);
    EXPECT_EQ(out[33], 0xEE);

    Bytes exact(40, 0xEE);
    length = 32;
    ASSERT_TRUE(CryptBuffer(true, data.data(), 16, exact.data(), length, 1));
    EXPECT_EQ(exact[32], 0xEE);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, exact.begin()));
}

TEST(WholeFile, ReadsWholeFilesAndRefusesWhatItCannot) {
    TempDir dir;
    const Bytes data = RandomBytes(1000);
    WriteFileBytes(dir / "data.bin", data);
    CWholeFile file((dir / "data.bin").c_str());
    ASSERT_TRUE(file.Complete());
    ASSERT_EQ(file.Length(), 1000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.Data()));

    WriteFileBytes(dir / "empty.bin", {});
    CWholeFile empty((dir / "empty.bin").c_str());
    EXPECT_TRUE(empty.Complete());
    EXPECT_EQ(empty.Length(), 0u);

    CWholeFile missing((dir / "missing.bin").c_str());
    EXPECT_FALSE(missing.Complete());
    EXPECT_EQ(missing.Data(), nullptr);
}

TEST(WholeFile, AFileOverTheCallersBoundIsNotRead) {
    TempDir dir;
    const Bytes data = RandomBytes(4096);
    WriteFileBytes(dir / "data.bin", data);
    CWholeFile fits((dir / "data.bin").c_str(), 4096);
    ASSERT_TRUE(fits.Complete());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), fits.Data()));
    CWholeFile over((dir / "data.bin").c_str(), 4095);
    EXPECT_FALSE(over.Complete());
    EXPECT_EQ(over.Data(), nullptr);
}

TEST(WholeFile, FilesOverTwoGibibytesAreRefused) {
    TempDir dir;
    const std::string path = dir / "huge.bin";
    WriteFileBytes(path, {});
    std::error_code ec;
    std::filesystem::resize_file(path, 0x80000000ull, ec);  // sparse: no space taken
    if (ec) GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
    CWholeFile file(path.c_str());
    EXPECT_FALSE(file.Complete());
    EXPECT_EQ(file.Data(), nullptr);

    ScopedKeyMaterial material;
    Bytes out(16);
    uint32_t length = 16;
    EXPECT_FALSE(ReadEncryptedFile(path.c_str(), out.data(), length, 1));
}
