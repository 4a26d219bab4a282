#pragma once
// What the fuzz targets share: one private work folder per fuzzing process,
// file key material made from a fixed seed (so that a crash replays with the
// same keys), whole-file writes, and the check that turns a broken invariant
// into a report libFuzzer stops on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Fuzz {

// A fresh folder, in /dev/shm where it can be had (the targets rewrite
// files for every input), removed when the process ends.
const std::string& WorkDir();

// WorkDir() / relative, with the folders on the way created.
std::string WorkPath(const std::string& relative);

// Writes 434 bytes of key material from a fixed seed into the work folder
// and points ZODEZAZO_KEY_MATERIAL at it; the same bytes in every run.
void InstallKeyMaterial();
const std::vector<unsigned char>& KeyMaterial();

// Writes the file whole; aborts when that fails, since every result after it
// would be meaningless.
void WriteWholeFile(const std::string& path, const void* data, std::size_t size);
std::vector<unsigned char> ReadWholeFile(const std::string& path);

[[noreturn]] void Fail(const char* condition, const char* file, int line);

}  // namespace Fuzz

// An invariant of the code under test; a violation is a finding.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) ::Fuzz::Fail(#condition, __FILE__, __LINE__); \
    } while (0)
