#pragma once
// ZODezazo for a Linux host: IUploadStream with its identifiers and result
// codes, COM's types in Windows' names and layouts (UploadController/ and
// ComRuntime/ below this folder), the in-process server's entry points and
// the activation functions that libZODezazo.so exports.
//
//   c++ -std=c++20 host.cpp $(pkg-config --cflags --libs zodezazo)
//
// libZODezazoGuids.a (in the pkg-config flags) holds IID_IUploadStream,
// CLSID_Controller and IID_IClassFactory, IID_IStream, IID_IUnknown.

#include "ComRuntime/Activation.h"
#include "ComRuntime/Com.h"
#include "UploadController/UploadStream.h"

// The class object of clsid (CLSID_Controller) as iid (IID_IClassFactory),
// without the registry: for a host that links or loads the library itself.
ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object of the library is alive and it may be unloaded.
ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllCanUnloadNow(void);
