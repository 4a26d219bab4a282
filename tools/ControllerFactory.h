#pragma once
// The host's way to the component: the module registered in the registry of
// ZODEZAZO_REGISTRY, and the Controller created by its ProgID through
// in-process activation, as the upload agent does it.

#include "ComRuntime/ComOwners.h"
#include "UploadController/UploadStream.h"

namespace Tools {

using ControllerRef = ComRuntime::ComPtr<IUploadStream>;

inline constexpr char16_t kControllerProgId[] = u"ZODezazo.Controller";

// DllRegisterServer of the linked module; ToolError when it fails.
void RegisterModule();
// DllUnregisterServer; ToolError when it fails.
void UnregisterModule();

// "ZODezazo.Controller" through CLSIDFromProgID and CoCreateInstance, asked
// for IUploadStream; ToolError (with the reason) when it is not registered or
// cannot be made.
ControllerRef CreateRegisteredController();

}  // namespace Tools
