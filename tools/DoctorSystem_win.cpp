// Windows: the log's lock is a named mutex, and no documented interface
// tells which process owns a mutex. A host of either width may be the upload
// agent, and each looks for the class in the registry view of its own width.

#include <windows.h>

#include "DoctorSystem.h"

namespace Tools {

std::string DescribeLogLockHolder(const std::string&) {
    return "another process (Windows does not tell which process owns a mutex: look for the application's "
           "writer or a host that hangs)";
}

std::vector<RegistryView> RegistryViews() {
    return {{"the 32-bit registry view", KEY_WOW64_32KEY}, {"the 64-bit registry view", KEY_WOW64_64KEY}};
}

std::string RegistrationFix(const RegistryView& view) {
    return view.access == KEY_WOW64_32KEY
               ? "install the MSI, or register the x86 DLL with %SystemRoot%\\SysWOW64\\regsvr32 ZODezazo.dll"
               : "install the MSI, or register the x64 DLL with %SystemRoot%\\System32\\regsvr32 ZODezazo.dll";
}

}  // namespace Tools
