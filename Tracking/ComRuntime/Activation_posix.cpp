// In-process activation on Linux: the registry says which shared library
// serves a class; the library is loaded once and asked for its class object.

#include "ComRuntime/Activation.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ComRuntime/GuidText.h"
#include "ComRuntime/RegistryKey.h"

namespace {

using ComRuntime::GuidText;
using ComRuntime::kGuidTextLength;
using ComRuntime::ParseGuidText;

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT (*)();

// A ProgID names another through CurVer; more hops than this is a loop.
constexpr int kMaxCurVerHops = 8;

// The unnamed string value of HKEY_CLASSES_ROOT\path, without its
// terminator; false when the key or the value is missing or no string.
bool ReadDefaultString(const std::string& path, std::string& text) {
    ComRuntime::RegistryKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::string data(size, '\0');
    if (size > 0 &&
        RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS)
        return false;
    data.resize(size);
    // A string stored with or without its terminator reads the same.
    std::size_t end = data.find('\0');
    if (end != std::string::npos) data.resize(end);
    text = std::move(data);
    return true;
}

std::size_t WideLength(const OLECHAR* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// A ProgID as a key name: printable ASCII without "\" (which would walk into
// another key); false for anything else.
bool ProgIdName(const OLECHAR* progId, std::string& name) {
    name.clear();
    for (const OLECHAR* c = progId; *c != 0; ++c) {
        if (*c < 0x21 || *c > 0x7E || *c == '\\') return false;
        name += static_cast<char>(*c);
    }
    return !name.empty();
}

HRESULT ClsidOfProgId(std::string progId, CLSID& clsid) {
    // A version-independent ProgID names the current one through CurVer.
    for (int hop = 0; hop < kMaxCurVerHops; ++hop) {
        std::string current;
        if (!ReadDefaultString(progId + "\\CurVer", current) || current.empty() ||
            current.find('\\') != std::string::npos)
            break;
        std::string text;
        if (!ReadDefaultString(current + "\\CLSID", text)) break;
        progId = std::move(current);
    }
    std::string text;
    if (!ReadDefaultString(progId + "\\CLSID", text) || !ParseGuidText(text.c_str(), text.size(), clsid))
        return CO_E_CLASSSTRING;
    return S_OK;
}

// The libraries loaded for class objects, by the path they were loaded from.
struct LoadedLibrary {
    std::string path;
    void* handle;
    GetClassObjectFunction getClassObject;
    CanUnloadNowFunction canUnloadNow;
};

struct Libraries {
    // Recursive: a class object's creation may itself activate a class.
    std::recursive_mutex mutex;
    std::vector<LoadedLibrary> loaded;
};

Libraries& LoadedLibraries() {
    static Libraries libraries;
    return libraries;
}

HRESULT FindOrLoad(const std::string& path, GetClassObjectFunction& getClassObject) {
    auto& libraries = LoadedLibraries().loaded;
    for (const auto& library : libraries) {
        if (library.path == path) {
            getClassObject = library.getClassObject;
            return S_OK;
        }
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<GetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
    if (get == nullptr) {
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    auto canUnload = reinterpret_cast<CanUnloadNowFunction>(::dlsym(handle, "DllCanUnloadNow"));
    try {
        libraries.push_back(LoadedLibrary{path, handle, get, canUnload});
    } catch (...) {
        ::dlclose(handle);
        return E_OUTOFMEMORY;
    }
    getClassObject = get;
    return S_OK;
}

}  // namespace

ZODEZAZO_API HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    *clsid = CLSID{};
    if (text == nullptr) return S_OK;
    if (ParseGuidText(text, WideLength(text), *clsid)) return S_OK;
    *clsid = CLSID{};
    // Like the system's, the function also takes a registered ProgID.
    if (text[0] != '{' && CLSIDFromProgID(text, clsid) == S_OK) return S_OK;
    *clsid = CLSID{};
    return CO_E_CLASSSTRING;
}

ZODEZAZO_API int StringFromGUID2(REFGUID guid, OLECHAR* buffer, int capacity) {
    if (buffer == nullptr || capacity < static_cast<int>(kGuidTextLength) + 1) return 0;
    std::string text = GuidText(guid);
    for (std::size_t i = 0; i < kGuidTextLength; ++i) buffer[i] = static_cast<OLECHAR>(text[i]);
    buffer[kGuidTextLength] = 0;
    return static_cast<int>(kGuidTextLength) + 1;
}

ZODEZAZO_API HRESULT CLSIDFromProgID(const OLECHAR* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    *clsid = CLSID{};
    try {
        std::string name;
        if (!ProgIdName(progId, name)) return CO_E_CLASSSTRING;
        HRESULT hr = ClsidOfProgId(std::move(name), *clsid);
        if (FAILED(hr)) *clsid = CLSID{};
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

ZODEZAZO_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (serverInfo != nullptr) return E_INVALIDARG;
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    try {
        std::string path;
        if (!ReadDefaultString("CLSID\\" + GuidText(clsid) + "\\InprocServer32", path) || path.empty())
            return REGDB_E_CLASSNOTREG;
        std::lock_guard<std::recursive_mutex> guard(LoadedLibraries().mutex);
        GetClassObjectFunction getClassObject = nullptr;
        HRESULT hr = FindOrLoad(path, getClassObject);
        if (FAILED(hr)) return hr;
        return getClassObject(clsid, iid, object);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

ZODEZAZO_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

ZODEZAZO_API void CoFreeUnusedLibraries(void) {
    auto& libraries = LoadedLibraries();
    std::lock_guard<std::recursive_mutex> guard(libraries.mutex);
    for (auto it = libraries.loaded.begin(); it != libraries.loaded.end();) {
        if (it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
            ::dlclose(it->handle);
            it = libraries.loaded.erase(it);
        } else {
            ++it;
        }
    }
}

