#pragma once
// The registration tests that hold on every platform: DllRegisterServer and
// DllUnregisterServer judged by the component's keys they leave, through the
// platform's own module and registry. Linux runs them over a loaded
// libZODezazo.so and the file-backed registry (tests/Module), Windows over a
// loaded ZODezazo.dll and the system's registry under Wine (tests/Windows).
// A test program takes them by linking RegistrationSuite.cpp and defining
// MakeRegistrationHost.

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "ComRuntime/Com.h"

namespace RegistrationSuite {

// One value as the registry holds it.
struct Value {
    DWORD type = 0;
    std::string data;  // the bytes as stored
    bool operator==(const Value& other) const { return type == other.type && data == other.data; }
};
void PrintTo(const Value& value, std::ostream* out);
// A REG_SZ value as registration writes it: the text and its terminator.
Value StringValue(const std::string& text);
// Keys by full path below HKEY_CLASSES_ROOT, with their values by name ("" is
// the default value).
using Keys = std::map<std::string, std::map<std::string, Value>>;

inline const std::string kClsid = "{DCB2B478-EFF6-48F6-B718-13E98876854E}";
inline const std::string kLibid = "{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}";
inline const std::string kClassKey = "CLSID\\" + kClsid;
inline const std::string kTypeLibKey = "TypeLib\\" + kLibid;
inline const std::string kIid = "{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}";
// The interface's proxy and stub are served by a class of the same number.
inline const std::string kProxyClassKey = "CLSID\\" + kIid;
inline const std::string kInterfaceKey = "Interface\\" + kIid;
inline const std::string kAppIdKey = "AppID\\" + kClsid;
// The keys whose subtrees hold what the registration script writes.
inline const std::string kScriptRoots[] = {"ZODezazo.Controller.1", "ZODezazo.Controller", kClassKey,
                                           kProxyClassKey, kInterfaceKey, kAppIdKey};
// The roots that unregistration never removes: HKEY_CLASSES_ROOT\CLSID,
// \Interface and \AppID are the system's, as is \TypeLib.
inline const std::string kSystemRoots[] = {"CLSID", "Interface", "AppID", "TypeLib"};

// The module and the registry it registers in, as a platform has them. The
// registry holds none of the component's keys when the host is made, and
// none are left when it goes.
class RegistrationHost {
public:
    virtual ~RegistrationHost() = default;
    // The module's path as registration writes it.
    virtual const std::string& ModulePath() const = 0;
    virtual HRESULT Register() = 0;
    virtual HRESULT Unregister() = 0;
    // Every key below kScriptRoots, merged.
    virtual Keys ComponentKeys() = 0;
    // Creates HKEY_CLASSES_ROOT\path and sets one string value on it.
    virtual void Place(const std::string& path, const std::string& name, const std::string& text) = 0;
    virtual bool KeyExists(const std::string& path) = 0;
    // The type library is registered for the module at modulePath.
    virtual void ExpectTypeLibraryFor(const std::string& modulePath) = 0;
    // What DllUnregisterServer gives when nothing is registered: the type
    // library's result, which is the platform's.
    virtual HRESULT UnregisteredTypeLibraryResult() = 0;
};

// A host for the module copied into work / folderName.
std::unique_ptr<RegistrationHost> MakeRegistrationHost(const std::filesystem::path& work,
                                                       const std::string& folderName);

// What the registration script writes, written out here on its own so that
// a slip in the module's table shows.
Keys ScriptKeys(const std::string& modulePath);

}  // namespace RegistrationSuite
