// Type library registration on Windows: the library comes from the module
// file itself (its "TYPELIB" 1 resource) or, failing that, from the ".tlb"
// beside it, and the system registers it.

#include "Platform/Registry/TypeLibrary.h"

#include <cstring>
#include <cwchar>

#include "Platform/FileSystem.h"

namespace Platform {

namespace {

constexpr std::size_t kRoom = 260;

// Owner of a type library reference.
class TypeLibraryReference {
public:
    TypeLibraryReference() = default;
    ~TypeLibraryReference() {
        if (library_ != nullptr) library_->Release();
    }
    TypeLibraryReference(const TypeLibraryReference&) = delete;
    TypeLibraryReference& operator=(const TypeLibraryReference&) = delete;

    ITypeLib* Get() const { return library_; }
    ITypeLib** Out() { return &library_; }

private:
    ITypeLib* library_ = nullptr;
};

// Owner of a BSTR.
class String {
public:
    ~String() { SysFreeString(text_); }
    BSTR* Out() { return &text_; }
    BSTR Get() const { return text_; }

private:
    BSTR text_ = nullptr;
};

bool Widen(const char* text, wchar_t* out) {
    return ::MultiByteToWideChar(CP_ACP, 0, text, -1, out, static_cast<int>(kRoom)) != 0;
}

// Loads the type library of the module at modulePath into library;
// loadedFrom receives the file it came from (kRoom characters), which is the
// one the registry names, so that unregistering finds it again.
HRESULT LoadModuleTypeLibrary(const char* modulePath, TypeLibraryReference& library, wchar_t* loadedFrom) {
    if (modulePath == nullptr) return E_INVALIDARG;
    if (!Widen(modulePath, loadedFrom)) return E_FAIL;
    HRESULT hr = ::LoadTypeLib(loadedFrom, library.Out());
    if (SUCCEEDED(hr)) return hr;

    // The same path with the extension ".tlb".
    char drive[kMaxPath], directory[kMaxPath], name[kMaxPath];
    SplitPath(modulePath, drive, directory, name, nullptr);
    char tlb[kRoom];
    if (!MakePath(tlb, sizeof(tlb), drive, directory, name, ".tlb")) return E_FAIL;
    if (!Widen(tlb, loadedFrom)) return E_FAIL;
    return ::LoadTypeLib(loadedFrom, library.Out());
}

}  // namespace

HRESULT RegisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity&) {
    wchar_t loadedFrom[kRoom];
    TypeLibraryReference library;
    HRESULT hr = LoadModuleTypeLibrary(modulePath, library, loadedFrom);
    if (FAILED(hr)) return hr;

    // The help folder is the folder of the library's help file, if it has one.
    String helpFile;
    wchar_t helpFolder[kRoom] = {};
    bool hasHelpFolder = false;
    if (SUCCEEDED(library.Get()->GetDocumentation(-1, nullptr, nullptr, nullptr, helpFile.Out())) &&
        helpFile.Get() != nullptr && SysStringLen(helpFile.Get()) < kRoom) {
        std::memcpy(helpFolder, helpFile.Get(), (SysStringLen(helpFile.Get()) + 1) * sizeof(wchar_t));
        wchar_t* cut = std::wcsrchr(helpFolder, L'\\');
        if (cut != nullptr) {
            *cut = L'\0';
            hasHelpFolder = true;
        }
    }
    return ::RegisterTypeLib(library.Get(), loadedFrom, hasHelpFolder ? helpFolder : nullptr);
}

HRESULT UnregisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity&) {
    wchar_t loadedFrom[kRoom];
    TypeLibraryReference library;
    HRESULT hr = LoadModuleTypeLibrary(modulePath, library, loadedFrom);
    if (FAILED(hr)) return hr;
    TLIBATTR* attributes = nullptr;
    hr = library.Get()->GetLibAttr(&attributes);
    if (FAILED(hr)) return hr;
    hr = ::UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                             attributes->syskind);
    library.Get()->ReleaseTLibAttr(attributes);
    return hr;
}

}  // namespace Platform
