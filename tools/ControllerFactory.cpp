/*
 * Registers the linked module and creates its controller by ProgID. Register picks one of the two
 * module calls and reports on the given stream, while CreateRegisteredController looks the class
 * up and asks for IUploadStream. It finds the class only after RegisterModule has run against the
 * same registry. Failures leave as ToolError with the registry's name, so a wrong
 * ZODEZAZO_REGISTRY shows in the message.
 */
#include "ControllerFactory.h"

#include <cstdio>
#include <cstdlib>

#include "ComRuntime/Activation.h"
#include "ToolSupport.h"
#include "Toolkit.h"

#include <ostream>

extern "C" HRESULT DllRegisterServer(void);
extern "C" HRESULT DllUnregisterServer(void);

namespace Tools {

namespace {

std::string Hex(HRESULT result) {
    char text[16];
    // The unsigned cast prints a negative HRESULT as its bit pattern: E_FAIL becomes 0x80004005,
    // ten characters and a terminator.
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
    return text;
}

std::string RegistryName() {
    const char* folder = std::getenv("ZODEZAZO_REGISTRY");
    // An empty variable is reported like an unset one.
    return folder != nullptr && folder[0] != '\0' ? std::string("the registry at ") + folder
                                                  : std::string("the default registry (ZODEZAZO_REGISTRY unset)");
}

}  // namespace

void RegisterModule() {
    const HRESULT result = DllRegisterServer();
    if (FAILED(result)) throw ToolError("DllRegisterServer failed (" + Hex(result) + ") in " + RegistryName());
}

void UnregisterModule() {
    const HRESULT result = DllUnregisterServer();
    if (FAILED(result)) throw ToolError("DllUnregisterServer failed (" + Hex(result) + ") in " + RegistryName());
}

int Register(bool unregister, std::ostream& out) {
    if (unregister) {
        UnregisterModule();
        out << "unregistered ZODezazo.Controller from " << RegistryName() << "\n";
    } else {
        RegisterModule();
        out << "registered ZODezazo.Controller in " << RegistryName() << "\n";
    }
    return kExitOk;
}

ControllerRef CreateRegisteredController() {
    CLSID clsid{};
    const HRESULT found = CLSIDFromProgID(reinterpret_cast<const OLECHAR*>(kControllerProgId), &clsid);
    if (FAILED(found))
        throw ToolError("ZODezazo.Controller is not registered in " + RegistryName() +
                        " (run: zodezazo register)");
    ControllerRef controller;
    const HRESULT made = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadStream,
                                          reinterpret_cast<void**>(controller.Receive()));
    // A success code with a null pointer also counts as failure, so callers may use the result
    // unchecked.
    if (FAILED(made) || !controller)
        throw ToolError("cannot create ZODezazo.Controller (" + Hex(made) + ") from " + RegistryName());
    return controller;
}

}  // namespace Tools
