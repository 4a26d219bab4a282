// The proxy and stub of IUploadStream, merged into ZODezazo.dll: the code
// that widl makes from ZODezazo.idl (the proxy file and its dlldata, built
// with the entry prefix "Prx") serves the class of the interface's proxy
// factory, whose CLSID is the interface's IID. The DLL's exports are the two
// below, by the plain names of the .def file: the proxy factory for its
// CLSID, the module's own class objects for every other, and
// the DLL may unload only when neither holds anything. Registration of the
// interface and of the factory's class is part of ZODezazo.rgs.

#include <windows.h>

#include "UploadController/Module.h"
#include "UploadController/UploadStream.h"

extern "C" HRESULT STDAPICALLTYPE PrxDllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
extern "C" HRESULT STDAPICALLTYPE PrxDllCanUnloadNow(void);

extern "C" HRESULT STDMETHODCALLTYPE ServerGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (IsEqualGUID(clsid, IID_IUploadStream)) return PrxDllGetClassObject(clsid, iid, object);
    return DllGetClassObject(clsid, iid, object);
}

extern "C" HRESULT STDMETHODCALLTYPE ServerCanUnloadNow(void) {
    return DllCanUnloadNow() == S_OK && PrxDllCanUnloadNow() == S_OK ? S_OK : S_FALSE;
}
