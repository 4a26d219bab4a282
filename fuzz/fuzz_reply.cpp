// The reply scan: a controller, driven as the host drives it, hands out the
// chunk of a small real log, and the input comes back as the server's reply
// in a memory stream with status 0. The status flags word in the file must
// then hold exactly the bits of the keywords that lie in the reply's first
// 10240 bytes before its first NUL, and the result must say whether anything
// is left (the key block is, after "resendkey").

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "ComRuntime/Com.h"
#include "ComRuntime/BstrText.h"
#include "SettingsFixture.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"

namespace {

struct Setup {
    std::string base;
    std::string logPath;
    std::vector<unsigned char> log;
};

const Setup& GetSetup() {
    static const Setup setup = [] {
        Fuzz::InstallKeyMaterial();
        ::setenv("XDG_CONFIG_HOME", Fuzz::WorkPath("reply/config/none").c_str(), 1);
        ::unsetenv("ZODEZAZO_DEBUG_OUTPUT");
        Setup s;
        s.base = Fuzz::WorkPath("reply/base/x");
        s.base.pop_back();  // the folder, ending in its separator
        s.logPath = Fuzz::WorkPath("reply/base/components/ek/events_v1.log");
        const auto& key = TestSupport::TestRsaKey::Shared(1024);
        TestSupport::SettingsValues values = TestSupport::CompleteSettings(key.PublicKeyInfo());
        values.bundleSize = 256;
        values.logSizeMax = 256 * 16;
        if (!TestSupport::WriteSettingsBeside(s.logPath, values)) std::abort();
        Tracking::CLogWriter writer(s.logPath.c_str(), Tracking::GuidMode::Vek1);
        for (int i = 0; i < 3; ++i) {
            const std::string payload = "bundle " + std::to_string(i) + " of the reply fuzzer";
            if (writer.AddBundle(reinterpret_cast<const unsigned char*>(payload.data()),
                                 static_cast<uint32_t>(payload.size())) == 0)
                std::abort();
        }
        // The log starts without a pending key block, so that a reply's
        // "resendkey" shows in the file.
        Tracking::CLogIO io;
        io.SetLogPath(s.logPath.c_str());
        io.SetStatusFlag(Tracking::StatusKeyPending, false);
        s.log = Fuzz::ReadWholeFile(s.logPath);
        if (s.log.size() < Tracking::kLogHeaderSize ||
            Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, s.log.data()) != 0)
            std::abort();
        return s;
    }();
    return setup;
}

uint32_t ExpectedFlags(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size < Tracking::kReplyTextLimit ? size
                                                                                          : Tracking::kReplyTextLimit);
    text = text.c_str();  // up to the first NUL
    uint32_t flags = 0;
    if (text.find("resendkey") != std::string::npos) flags |= Tracking::StatusKeyPending;
    if (text.find("deactivate") != std::string::npos) flags |= Tracking::StatusDeactivate;
    if (text.find("suspend") != std::string::npos) flags |= Tracking::StatusSuspend;
    if (text.find("sendenv") != std::string::npos) flags |= Tracking::StatusSendEnvironment;
    return flags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& setup = GetSetup();
    Fuzz::WriteWholeFile(setup.logPath, setup.log.data(), setup.log.size());

    IUploadStream* controller = nullptr;
    FUZZ_CHECK(Tracking::CComObjectStandalone<Tracking::CController>::CreateInstance(
                   IID_IUploadStream, reinterpret_cast<void**>(&controller)) == S_OK);
    BSTR reserved = ComRuntime::AnsiToBstr(setup.base.c_str());
    FUZZ_CHECK(controller->Initialize(0, nullptr, nullptr, nullptr, nullptr, &reserved) == S_OK);

    IStream* content = nullptr;
    BSTR tag = nullptr;
    BSTR headers = nullptr;
    BSTR query = nullptr;
    FUZZ_CHECK(controller->GetUploadChunk(4096, &content, &tag, &headers, &query, nullptr) == S_OK);
    FUZZ_CHECK(content != nullptr && tag != nullptr);

    IStream* reply = nullptr;
    FUZZ_CHECK(CreateStreamOnHGlobal(nullptr, TRUE, &reply) == S_OK);
    ULONG written = 0;
    FUZZ_CHECK(reply->Write(data, static_cast<ULONG>(size), &written) == S_OK && written == size);

    const HRESULT hr = controller->UploadChunkResult(tag, 0, reply, nullptr);
    const uint32_t expected = ExpectedFlags(data, size);
    // All three bundles went out in the one chunk and were acknowledged.
    FUZZ_CHECK(hr == ((expected & Tracking::StatusKeyPending) != 0 ? S_OK : E_UPLOAD_NOTHING_LEFT));

    const std::vector<unsigned char> log = Fuzz::ReadWholeFile(setup.logPath);
    FUZZ_CHECK(log.size() >= Tracking::kLogHeaderSize);
    FUZZ_CHECK(Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, log.data()) == expected);

    FUZZ_CHECK(controller->Terminate() == S_OK);
    reply->Release();
    content->Release();
    SysFreeString(tag);
    SysFreeString(headers);
    SysFreeString(query);
    SysFreeString(reserved);
    controller->Release();
    return 0;
}
