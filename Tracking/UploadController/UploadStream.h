#pragma once
// IUploadStream: the one interface through which the host drives the upload
// of the event log. A plain vtable interface derived from IUnknown, neither
// dual nor an automation interface; its slots, in order:
//   QueryInterface, AddRef, Release,
//   Initialize, BytesLeftToUpload, GetUploadChunk, UploadChunkResult, Terminate.
// COM's long is LONG here: 32 bits on every build.

#include "ComRuntime/Com.h"

// {4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}
extern "C" const IID IID_IUploadStream;
// The coclass Controller: {DCB2B478-EFF6-48F6-B718-13E98876854E}
extern "C" const GUID CLSID_Controller;

// UploadChunkResult: the result was handled and no bundle is left to upload.
inline constexpr HRESULT E_UPLOAD_NOTHING_LEFT = static_cast<HRESULT>(0x8004F200);

// The host's upload status for a chunk that the server refused for its size.
inline constexpr LONG VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE = 15457;

struct IUploadStream : public IUnknown {
    // Takes the base folder from *reserved; the other arguments are accepted
    // and not used. Always S_OK.
    virtual HRESULT STDMETHODCALLTYPE Initialize(int version, BSTR flavor, BSTR path, BSTR downloadDir,
                                                 BSTR sharedDownloadDir, BSTR* reserved) = 0;
    // Estimated bytes still to send, in whole bundle slots. Always S_OK.
    virtual HRESULT STDMETHODCALLTYPE BytesLeftToUpload(LONG* bytes) = 0;
    // The next chunk of at most maxContentSize bytes as a stream the host
    // owns, with the content tag that names its bundles. S_OK or E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE GetUploadChunk(LONG maxContentSize, IStream** content, BSTR* contentTag,
                                                     BSTR* httpHeaders, BSTR* urlQuery, BSTR* reserved) = 0;
    // The server's status and reply for the chunk of contentTag. S_OK while
    // bundles remain, E_UPLOAD_NOTHING_LEFT when none do.
    virtual HRESULT STDMETHODCALLTYPE UploadChunkResult(BSTR contentTag, LONG status, IStream* replyContent,
                                                        BSTR* reserved) = 0;
    // Ends the upload cycle; the object stays usable. Always S_OK.
    virtual HRESULT STDMETHODCALLTYPE Terminate() = 0;
};
