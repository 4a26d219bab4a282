// The DLL's entry point. The module object (Module.cpp) is made by static
// construction before this runs and taken apart by static destruction after
// it; the entry point does only what must happen at the load and the unload
// themselves.

#include <windows.h>

#include "UploadController/Module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Nothing here needs to hear of threads starting or ending.
            ::DisableThreadLibraryCalls(instance);
            break;
        case DLL_PROCESS_DETACH:
            // The cached class object goes with the module; whether objects
            // are still alive is the host's affair.
            Tracking::Module().Term();
            break;
        default:
            break;
    }
    // The load is never refused.
    return TRUE;
}
