// Type library registration on Windows: the library comes from the module
// file itself (its "TYPELIB" 1 resource) or, failing that, from the ".tlb"
// beside it, and the system registers it.

#include "ComRuntime/TypeLibrary.h"

#include <cstring>
#include <cwchar>

#include "ComRuntime/ComOwners.h"
#include "Platform/FileSystem.h"

namespace ComRuntime {

namespace {

constexpr std::size_t kRoom = 260;

using TypeLibraryReference = ComPtr<ITypeLib>;

bool Widen(const char* text, wchar_t* out) {
    return ::MultiByteToWideChar(CP_ACP, 0, text, -1, out, static_cast<int>(kRoom)) != 0;
}

// Loads the type library of the module at modulePath into library;
// loadedFrom receives the file it came from (kRoom characters), which is the
// one the registry names, so that unregistering finds it again.
HRESULT LoadModuleTypeLibrary(const char* modulePath, TypeLibraryReference& library, wchar_t* loadedFrom) {
    if (modulePath == nullptr) return E_INVALIDARG;
    if (!Widen(modulePath, loadedFrom)) return E_FAIL;
    HRESULT hr = ::LoadTypeLib(loadedFrom, library.Receive());
    if (SUCCEEDED(hr)) return hr;

    // The same path with the extension ".tlb".
    using Platform::kMaxPath;
    char drive[kMaxPath], directory[kMaxPath], name[kMaxPath];
    Platform::SplitPath(modulePath, drive, directory, name, nullptr);
    char tlb[kRoom];
    if (!Platform::MakePath(tlb, sizeof(tlb), drive, directory, name, ".tlb")) return E_FAIL;
    if (!Widen(tlb, loadedFrom)) return E_FAIL;
    return ::LoadTypeLib(loadedFrom, library.Receive());
}

}  // namespace

HRESULT RegisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity&) {
    wchar_t loadedFrom[kRoom];
    TypeLibraryReference library;
    HRESULT hr = LoadModuleTypeLibrary(modulePath, library, loadedFrom);
    if (FAILED(hr)) return hr;

    // The help folder is the folder of the library's help file, if it has one.
    UniqueBstr helpFile;
    wchar_t helpFolder[kRoom] = {};
    bool hasHelpFolder = false;
    if (SUCCEEDED(library.get()->GetDocumentation(-1, nullptr, nullptr, nullptr, helpFile.Receive())) &&
        helpFile.get() != nullptr && SysStringLen(helpFile.get()) < kRoom) {
        std::memcpy(helpFolder, helpFile.get(), (SysStringLen(helpFile.get()) + 1) * sizeof(wchar_t));
        wchar_t* cut = std::wcsrchr(helpFolder, L'\\');
        if (cut != nullptr) {
            *cut = L'\0';
            hasHelpFolder = true;
        }
    }
    return ::RegisterTypeLib(library.get(), loadedFrom, hasHelpFolder ? helpFolder : nullptr);
}

HRESULT UnregisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity&) {
    wchar_t loadedFrom[kRoom];
    TypeLibraryReference library;
    HRESULT hr = LoadModuleTypeLibrary(modulePath, library, loadedFrom);
    if (FAILED(hr)) return hr;
    TLIBATTR* attributes = nullptr;
    hr = library.get()->GetLibAttr(&attributes);
    if (FAILED(hr)) return hr;
    hr = ::UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                             attributes->syskind);
    library.get()->ReleaseTLibAttr(attributes);
    return hr;
}

}  // namespace ComRuntime
