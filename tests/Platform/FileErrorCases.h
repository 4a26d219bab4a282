#pragma once
// The failures a file operation meets, each made for real in a fresh folder,
// and the reason the platform layer gives for each. The same table runs
// against the posix body and, under Wine, the Windows one; each platform adds
// the cases only it can make.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "TestSupport.h"

namespace Platform {
inline void PrintTo(FileError error, std::ostream* out) { *out << FileErrorName(error); }
inline void PrintTo(FileResult result, std::ostream* out) { *out << FileErrorName(result.Error()); }
}  // namespace Platform

namespace FileErrorCases {

using Platform::FileError;
using Platform::FileResult;
using Platform::RegularFile;

enum class Operation {
    OpenToRead,
    OpenToUpdate,
    PathStatus,
    // Opens to read, takes the size from the open file, runs the case's
    // meanwhile step, then reads exactly that many bytes.
    ReadMeasured,
    ReadWhole,  // with a limit of kReadLimit bytes
    Shrink,     // to 0 bytes
    CreateNew,
    WriteNew,
    WriteOpenedToRead,
};

inline constexpr uint64_t kReadLimit = 8;

struct Case {
    const char* name;
    // Makes what the operation meets in dir; gives the path it acts on.
    std::function<std::string(const TestSupport::TempDir& dir)> make;
    Operation operation;
    FileError expected;
    // For ReadMeasured: what another party does to the path while it is open.
    std::function<void(const std::string& path)> meanwhile = {};
    // Undoes what make did that would keep the folder from being removed.
    std::function<void(const std::string& path)> cleanup = {};
};

inline const char* OperationName(Operation operation) {
    switch (operation) {
        case Operation::OpenToRead: return "open to read";
        case Operation::OpenToUpdate: return "open to update";
        case Operation::PathStatus: return "status of the path";
        case Operation::ReadMeasured: return "read the measured size";
        case Operation::ReadWhole: return "read the whole file";
        case Operation::Shrink: return "shrink";
        case Operation::CreateNew: return "create new";
        case Operation::WriteNew: return "write a new file";
        case Operation::WriteOpenedToRead: return "write to a file opened to read";
    }
    return "?";
}

inline FileResult Run(const Case& c, const std::string& path) {
    RegularFile file;
    Platform::FileStatus status;
    switch (c.operation) {
        case Operation::OpenToRead:
            return file.Open(path.c_str(), RegularFile::Access::Read);
        case Operation::OpenToUpdate:
            return file.Open(path.c_str(), RegularFile::Access::Update);
        case Operation::PathStatus:
            return Platform::GetFileStatus(path.c_str(), status);
        case Operation::ReadMeasured: {
            if (const FileResult opened = file.Open(path.c_str(), RegularFile::Access::Read, &status); !opened)
                return opened;
            if (c.meanwhile) c.meanwhile(path);
            std::string bytes(static_cast<std::size_t>(status.size), '\0');
            return file.ReadExactlyAt(0, bytes.data(), bytes.size());
        }
        case Operation::ReadWhole: {
            // As callers do: memory of exactly the size, null for none.
            std::vector<unsigned char> bytes;
            return Platform::ReadWholeFile(path.c_str(), kReadLimit, [&](std::size_t size) {
                bytes.resize(size);
                return bytes.data();
            });
        }
        case Operation::Shrink:
            return Platform::ShrinkFile(path.c_str(), 0);
        case Operation::CreateNew:
            return file.CreateNew(path.c_str());
        case Operation::WriteNew:
            return Platform::WriteNewFile(path.c_str(), "new", 3);
        case Operation::WriteOpenedToRead:
            if (const FileResult opened = file.Open(path.c_str(), RegularFile::Access::Read); !opened) return opened;
            return file.WriteAt(0, "x", 1);
    }
    return FileError::IoError;
}

inline void ExpectReasons(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ": " << OperationName(c.operation));
        TestSupport::TempDir dir;
        const std::string path = c.make(dir);
        EXPECT_EQ(FileResult(c.expected), Run(c, path));
        if (c.cleanup) c.cleanup(path);
    }
}

// What every platform can make: nothing there, a folder there, a file where
// a folder was meant, something at the name of a new file, a file of more
// bytes than accepted, or fewer than measured.
inline std::vector<Case> CommonCases() {
    const auto missing = [](const TestSupport::TempDir& dir) { return dir / "missing.bin"; };
    const auto missingFolder = [](const TestSupport::TempDir& dir) { return dir / "none/file.bin"; };
    const auto folder = [](const TestSupport::TempDir& dir) { return dir.path().string(); };
    const auto file = [](const TestSupport::TempDir& dir) {
        const std::string path = dir / "file.bin";
        TestSupport::WriteFileText(path, "0123");
        return path;
    };
    const auto empty = [](const TestSupport::TempDir& dir) {
        const std::string path = dir / "empty.bin";
        TestSupport::WriteFileText(path, "");
        return path;
    };
    const auto large = [](const TestSupport::TempDir& dir) {
        const std::string path = dir / "large.bin";
        TestSupport::WriteFileText(path, std::string(kReadLimit + 1, 'x'));
        return path;
    };
    std::vector<Case> cases;
    for (const Operation operation : {Operation::OpenToRead, Operation::OpenToUpdate, Operation::PathStatus,
                                      Operation::ReadWhole, Operation::Shrink})
        cases.push_back({"a missing file", missing, operation, FileError::NotFound});
    for (const Operation operation : {Operation::OpenToRead, Operation::CreateNew, Operation::WriteNew})
        cases.push_back({"a missing folder on the way", missingFolder, operation, FileError::NotFound});
    for (const Operation operation :
         {Operation::OpenToRead, Operation::OpenToUpdate, Operation::ReadWhole, Operation::Shrink, Operation::WriteNew})
        cases.push_back({"a folder at the name", folder, operation, FileError::NotRegular});
    cases.push_back({"a folder at the name", folder, Operation::CreateNew, FileError::Exists});
    cases.push_back({"a file at the name", file, Operation::CreateNew, FileError::Exists});
    cases.push_back({"a file at the name", file, Operation::WriteNew, FileError::Ok});
    cases.push_back({"a file within the limit", file, Operation::ReadWhole, FileError::Ok});
    cases.push_back({"an empty file", empty, Operation::ReadWhole, FileError::Ok});
    cases.push_back({"an empty file", empty, Operation::ReadMeasured, FileError::Ok});
    cases.push_back({"a file above the limit", large, Operation::ReadWhole, FileError::TooLarge});
    cases.push_back({"a file opened to read", file, Operation::WriteOpenedToRead, FileError::IoError});
    cases.push_back({"a file cut while open", file, Operation::ReadMeasured, FileError::ShortRead,
                     [](const std::string& path) { ASSERT_TRUE(Platform::ShrinkFile(path.c_str(), 2)); }});
    return cases;
}

}  // namespace FileErrorCases
