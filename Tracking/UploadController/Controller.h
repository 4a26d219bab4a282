#pragma once
// CController: the object the host creates to move the event log's bundles to
// the tracking server. It implements the five operations of IUploadStream and
// reaches the log files only through its log store; the server's status and
// reply for each chunk go back to the log store as acknowledgements and
// status flags.
//
// CController leaves IUnknown (QueryInterface, AddRef, Release) abstract: the
// reference count and the identity belong to the object wrapper that creates
// it (see ComObject.h). Stand-alone, the wrapper derives from CController and
// answers IUnknown itself; aggregated, the outer object's IUnknown is reached
// through a contained wrapper that forwards all three calls. Either way the
// interfaces the object answers come from CController::InterfaceFor, so the
// object's own behaviour lives here and nowhere else.

#include "LogStore/LogIO.h"
#include "ComRuntime/Com.h"
#include "Platform/FileSystem.h"
#include "UploadController/SettingsBesideLog.h"
#include "UploadController/UploadStream.h"

namespace Tracking {

class CController : public IUploadStream {
public:
    CController();
    CController(const CController&) = delete;
    CController& operator=(const CController&) = delete;

    // The interface pointer for iid, without a reference added: this object's
    // IUploadStream for IID_IUnknown and IID_IUploadStream, null for anything
    // else. The wrappers build QueryInterface on it.
    void* InterfaceFor(REFIID iid);

    // IUploadStream
    HRESULT STDMETHODCALLTYPE Initialize(int version, BSTR flavor, BSTR path, BSTR downloadDir,
                                         BSTR sharedDownloadDir, BSTR* reserved) override;
    HRESULT STDMETHODCALLTYPE BytesLeftToUpload(LONG* bytes) override;
    HRESULT STDMETHODCALLTYPE GetUploadChunk(LONG maxContentSize, IStream** content, BSTR* contentTag,
                                             BSTR* httpHeaders, BSTR* urlQuery, BSTR* reserved) override;
    HRESULT STDMETHODCALLTYPE UploadChunkResult(BSTR contentTag, LONG status, IStream* replyContent,
                                                BSTR* reserved) override;
    HRESULT STDMETHODCALLTYPE Terminate() override;

protected:
    // Destroyed only by the wrapper that made it, through the wrapper's type.
    ~CController() = default;

private:
    // The bodies of the methods above, run shielded by them.
    HRESULT OpenBaseFolder(BSTR* reserved);
    HRESULT CountBytesLeft(LONG* bytes);
    HRESULT HandOutChunk(LONG maxContentSize, IStream** content, BSTR* contentTag, BSTR* httpHeaders,
                         BSTR* urlQuery);
    HRESULT TakeChunkResult(BSTR contentTag, LONG status, IStream* replyContent);

    // A base folder too long for the log path or the feature file path:
    // neither the controller nor its log store keeps a path.
    void RefuseBaseFolder();
    // Writes the chunk beside the log when the options file asks for it.
    void WriteRawCopy(const unsigned char* chunk, uint32_t length, const char* cookie) const;
    // The server's commands found in a reply.
    struct ReplyKeywords {
        bool resendKey = false;
        bool deactivate = false;
        bool suspend = false;
        bool sendEnvironment = false;
        bool Any() const { return resendKey || deactivate || suspend || sendEnvironment; }
    };
    // Reads at most kReplyTextLimit bytes of the reply for its command
    // keywords; the stream is the host's and the log is not touched.
    static ReplyKeywords ReadReplyKeywords(IStream* replyContent);
    void ApplyReplyKeywords(const ReplyKeywords& keywords);
    void TraceOperation(const char* operation) const;

    char logPath_[Platform::kMaxPath] = {};  // empty until Initialize gets a usable base folder
    // What the store learns of the settings; this controller's own, since it
    // remembers whether the key block could be built.
    CSettingsBesideLog settings_;
    CLogIO logIO_;
    GuidMode guidMode_ = GuidMode::Vek0;
};

// The reply text that counts: at most this many bytes from the start.
inline constexpr uint32_t kReplyTextLimit = 10240;

}  // namespace Tracking
