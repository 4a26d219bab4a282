// The installer's own actions (packaging/ZODezazo.wxs), built into
// ZODezazoSetup.dll, which the MSI carries in its Binary table and never
// installs.
//   CheckKeyMaterial    immediate, before anything changes: a KEYMATERIAL
//                       that names no file of 434 bytes fails the
//                       installation with nothing installed.
// The others run deferred, in the system's context, and read their folders
// and file from their CustomActionData, "|"-separated (no Windows path holds
// a "|"):
//   InstallKeyMaterial  "SOURCE|DIR64|DIR32": copies the deployment's file key
//                       material (the KEYMATERIAL property) to filekeys.bin
//                       beside both DLLs; a file that cannot be read, or is
//                       not 434 bytes, fails the installation.
//   RemoveKeyMaterial   "DIR64|DIR32": removes filekeys.bin from both folders
//                       when the product goes, so that no secret outlives it.
//   ScheduleFilesInUse  "DIR64|DIR32": after the files were removed, a DLL
//                       that is still there (a process, the system's
//                       surrogate say, still has it loaded) is deleted again,
//                       else it is renamed out of the way where the system
//                       lets it, and it and its folder are deleted at the next
//                       restart; the installer asks for that restart (exit
//                       code 3010) rather than leaving them silently.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "Util/KeyMaterial.h"

namespace {

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  DWORD length = 0;
  wchar_t empty[1] = {};
  if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return {};
  std::wstring value(length + 1, L'\0');
  length = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return {};
  value.resize(length);
  return value;
}

std::wstring ActionData(MSIHANDLE install) { return Property(install, L"CustomActionData"); }

std::vector<std::wstring> SplitFields(const std::wstring& data) {
  std::vector<std::wstring> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = data.find(L'|', start);
    fields.push_back(data.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
    if (bar == std::wstring::npos) return fields;
    start = bar + 1;
  }
}

// A folder property ends in a backslash; a file name is appended directly.
std::wstring InFolder(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty() || folder.back() == L'\\') return folder + name;
  return folder + L'\\' + name;
}

// One line into the installer's log (msiexec /l*v).
void Log(MSIHANDLE install, const std::wstring& text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, text.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

bool HasKeyMaterialSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return data.nFileSizeHigh == 0 && data.nFileSizeLow == Tracking::kKeyMaterialSize;
}

void DeleteIfPresent(const std::wstring& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckKeyMaterial(MSIHANDLE install) {
  const std::wstring source = Property(install, L"KEYMATERIAL");
  if (HasKeyMaterialSize(source)) return ERROR_SUCCESS;
  Log(install, L"ZODezazo: the key material " + source + L" is missing or not 434 bytes");
  return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall InstallKeyMaterial(MSIHANDLE install) {
  const std::vector<std::wstring> fields = SplitFields(ActionData(install));
  if (fields.size() != 3) return ERROR_INSTALL_FAILURE;
  const std::wstring& source = fields[0];
  if (!HasKeyMaterialSize(source)) {
    Log(install, L"ZODezazo: the key material " + source + L" is missing or not 434 bytes");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring targets[] = {InFolder(fields[1], L"filekeys.bin"), InFolder(fields[2], L"filekeys.bin")};
  for (const std::wstring& target : targets) {
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE) || !HasKeyMaterialSize(target)) {
      Log(install, L"ZODezazo: cannot copy the key material to " + target);
      // No half-placed secret: what was copied goes with the rolled-back product.
      for (const std::wstring& copied : targets) DeleteIfPresent(copied);
      return ERROR_INSTALL_FAILURE;
    }
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveKeyMaterial(MSIHANDLE install) {
  for (const std::wstring& folder : SplitFields(ActionData(install))) {
    if (!folder.empty()) DeleteIfPresent(InFolder(folder, L"filekeys.bin"));
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall ScheduleFilesInUse(MSIHANDLE install) {
  bool restartNeeded = false;
  for (const std::wstring& folder : SplitFields(ActionData(install))) {
    if (folder.empty()) continue;
    const std::wstring dll = InFolder(folder, L"ZODezazo.dll");
    if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (DeleteFileW(dll.c_str())) {
      RemoveDirectoryW(folder.c_str());
      continue;
    }
    // A loaded DLL can still be renamed: out of the way first, so that an
    // upgrade's new DLL at the same name is not what the restart deletes.
    // Where even that is refused, the file is scheduled at its own name.
    std::wstring doomed = dll;
    wchar_t renamed[MAX_PATH] = {};
    if (GetTempFileNameW(folder.c_str(), L"zdz", 0, renamed) != 0) {
      if (MoveFileExW(dll.c_str(), renamed, MOVEFILE_REPLACE_EXISTING)) {
        doomed = renamed;
      } else {
        DeleteFileW(renamed);
      }
    }
    // The file first, then its folder: the restart carries them out in this
    // order, and a folder that a new installation filled again stays.
    if (!MoveFileExW(doomed.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      Log(install, L"ZODezazo: " + dll + L" is in use and cannot be scheduled for removal");
      return ERROR_INSTALL_FAILURE;
    }
    MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    Log(install, L"ZODezazo: " + dll + L" is in use; it is removed at the next restart");
    restartNeeded = true;
  }
  if (restartNeeded) MsiSetMode(install, MSIRUNMODE_REBOOTATEND, TRUE);
  return ERROR_SUCCESS;
}
