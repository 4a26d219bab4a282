// The file key material: where it comes from, its exact size, the key and IV
// of a file kind, and that it is read afresh at every use.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "SettingsFixture.h"
#include "Util/KeyMaterial.h"
#include "Settings/TrackingFileIO.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::RandomBytes;
using TestSupport::ScopedEnv;
using TestSupport::ScopedKeyMaterial;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

TEST(KeyMaterial, KindSelectsOffsetsThroughTheOtherTable) {
    Bytes tables(434);
    std::iota(tables.begin(), tables.end(), 0);  // byte i holds i mod 256
    tables[3] = 0x1F;          // FileKeyTable[3]: the IV starts at 15
    tables[217 + 3] = 0x25;    // FileIVTable[3]: the key starts at 5
    unsigned char key[16], iv[16];
    ASSERT_TRUE(DeriveFileKey(tables.data(), 3, key, iv));
    EXPECT_EQ(Bytes(key, key + 16), Bytes(tables.begin() + 5, tables.begin() + 21));
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(tables.begin() + 217 + 15, tables.begin() + 217 + 31));

    EXPECT_TRUE(DeriveFileKey(tables.data(), 216, key, iv));
    EXPECT_FALSE(DeriveFileKey(tables.data(), 217, key, iv));
}

TEST(KeyMaterial, FilesOfAnyOtherSizeAreRefused) {
    TempDir dir;
    const Bytes data = RandomBytes(40);
    for (std::size_t size : {std::size_t{0}, std::size_t{433}, std::size_t{435}, std::size_t{868}}) {
        SCOPED_TRACE(size);
        ScopedKeyMaterial material(RandomBytes(size));
        SecureBuffer loaded;
        EXPECT_FALSE(LoadFileKeyMaterial(loaded));
        EXPECT_TRUE(loaded.Empty());
        EXPECT_FALSE(WriteEncryptedFile((dir / "file.bin").c_str(), data.data(), 40, 1));
        EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));
        Bytes out(64);
        uint32_t length = 64;
        EXPECT_FALSE(CryptBuffer(true, data.data(), 40, out.data(), length, 1));
        EXPECT_EQ(length, 64u);
    }
}

TEST(KeyMaterial, MissingFileIsRefused) {
    TempDir dir;
    ScopedEnv env("ZODEZAZO_KEY_MATERIAL", dir / "absent.bin");
    SecureBuffer loaded;
    EXPECT_FALSE(LoadFileKeyMaterial(loaded));
    unsigned char in[16] = {}, out[32];
    uint32_t length = 32;
    EXPECT_FALSE(CryptBuffer(true, in, 16, out, length, 1));
    EXPECT_EQ(length, 32u);
}

TEST(KeyMaterial, TheNamedFileIsLoadedWhole) {
    ScopedKeyMaterial material;
    char path[Platform::kMaxPath];
    ASSERT_TRUE(GetKeyMaterialPath(path, sizeof path));
    EXPECT_EQ(std::string(path), material.Path());
    SecureBuffer loaded;
    ASSERT_TRUE(LoadFileKeyMaterial(loaded));
    ASSERT_EQ(loaded.Size(), 434u);
    EXPECT_TRUE(std::equal(material.Bytes().begin(), material.Bytes().end(), loaded.Data()));
}

TEST(KeyMaterial, WithoutTheVariableTheFileBesideTheModuleServes) {
    ScopedEnv env("ZODEZAZO_KEY_MATERIAL", "");
    char module[Platform::kMaxPath];
    ASSERT_TRUE(Platform::GetOwnModulePath(module, sizeof module));
    const std::filesystem::path expected = std::filesystem::path(module).parent_path() / "filekeys.bin";
    char path[Platform::kMaxPath];
    ASSERT_TRUE(GetKeyMaterialPath(path, sizeof path));
    EXPECT_EQ(std::filesystem::path(path), expected);

    // Put tables there for a moment and see them used.
    if (std::filesystem::exists(expected)) GTEST_SKIP() << expected << " exists already";
    const Bytes tables = RandomBytes(434);
    WriteFileBytes(expected, tables);
    SecureBuffer loaded;
    const bool ok = LoadFileKeyMaterial(loaded);
    std::filesystem::remove(expected);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(std::equal(tables.begin(), tables.end(), loaded.Data()));
}

TEST(KeyMaterial, ReadAfreshAtEveryUse) {
    TempDir dir;
    const std::string tablesPath = dir / "filekeys.bin";
    ScopedEnv env("ZODEZAZO_KEY_MATERIAL", tablesPath);
    const Bytes first = RandomBytes(434);
    Bytes second = RandomBytes(434);
    second[217 + 1] = static_cast<unsigned char>(first[217 + 1] + 1);  // another key for kind 1

    const Bytes data = RandomBytes(64);
    WriteFileBytes(tablesPath, first);
    ASSERT_TRUE(WriteEncryptedFile((dir / "file.bin").c_str(), data.data(), 64, 1));

    auto readsBack = [&] {
        Bytes out(128);
        uint32_t length = 128;
        return ReadEncryptedFile((dir / "file.bin").c_str(), out.data(), length, 1) && length == 64 &&
               std::equal(data.begin(), data.end(), out.begin());
    };
    EXPECT_TRUE(readsBack());
    WriteFileBytes(tablesPath, second);
    EXPECT_FALSE(readsBack());
    std::filesystem::remove(tablesPath);
    EXPECT_FALSE(readsBack());
    WriteFileBytes(tablesPath, first);
    EXPECT_TRUE(readsBack());
}
