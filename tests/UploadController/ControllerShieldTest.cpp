// No exception leaves IUploadStream: an allocation that fails anywhere inside
// a method gives the method's failure code, with its out parameters in their
// failure state, and leaks nothing (the sanitizer run checks the leaks).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AllocationFailure.h"
#include "ControllerTestSupport.h"
#include "UploadController/UploadStream.h"

namespace ControllerTest {
namespace {

using ControllerTest::PrintTo;

// Sentinels that tell an out parameter left alone from one set to null.
IStream* const kUntouchedStream = reinterpret_cast<IStream*>(0x1);
BSTR const kUntouchedBstr = reinterpret_cast<BSTR>(0x2);

// One method called on a controller over a log with pending bundles. The
// call runs armed; check looks at what it handed out and gives it back.
struct MethodCase {
    const char* name;
    bool initialized;  // Initialize has run before the call
    std::function<HRESULT(Host& host, const Installation& installation, std::size_t successes, bool& refused)> run;
};

template <class Call>
HRESULT Armed(std::size_t successes, bool& refused, Call&& call) {
    TestSupport::FailAllocationAfter(successes);
    const HRESULT hr = call();
    refused = TestSupport::StopFailingAllocations();
    return hr;
}

const MethodCase kMethods[] = {
    {"Initialize", false,
     [](Host& host, const Installation& installation, std::size_t successes, bool& refused) {
         UniqueBstr reserved = MakeBstr(installation.Base());
         BSTR value = reserved.get();
         const HRESULT hr = Armed(successes, refused, [&] {
             return host.Object()->Initialize(1, nullptr, nullptr, nullptr, nullptr, &value);
         });
         EXPECT_EQ(value, reserved.get()) << "reserved is not an out parameter";
         return hr;
     }},
    {"BytesLeftToUpload", true,
     [](Host& host, const Installation&, std::size_t successes, bool& refused) {
         LONG bytes = -1;
         const HRESULT hr = Armed(successes, refused, [&] { return host.Object()->BytesLeftToUpload(&bytes); });
         if (FAILED(hr)) {
             EXPECT_EQ(0, bytes);
         }
         return hr;
     }},
    {"GetUploadChunk", true,
     [](Host& host, const Installation&, std::size_t successes, bool& refused) {
         IStream* content = kUntouchedStream;
         BSTR tag = kUntouchedBstr;
         BSTR headers = nullptr;
         BSTR query = nullptr;
         const HRESULT hr = Armed(successes, refused, [&] {
             return host.Object()->GetUploadChunk(4096, &content, &tag, &headers, &query, nullptr);
         });
         if (FAILED(hr)) {
             EXPECT_EQ(nullptr, content);
             EXPECT_EQ(nullptr, tag);
         } else {
             if (content != kUntouchedStream && content != nullptr) content->Release();
             if (tag != kUntouchedBstr) SysFreeString(tag);
         }
         return hr;
     }},
    {"UploadChunkResult", true,
     [](Host& host, const Installation&, std::size_t successes, bool& refused) {
         Chunk chunk = host.GetChunk(4096);
         EXPECT_EQ(S_OK, chunk.hr);
         UniqueBstr tag = MakeBstr(chunk.tag);
         ComPtr<IStream> reply = MakeStream(std::string("OK resendkey suspend"));
         return Armed(successes, refused, [&] { return host.Object()->UploadChunkResult(tag.get(), 0, reply.get(), nullptr); });
     }},
    {"Terminate", true,
     [](Host& host, const Installation&, std::size_t successes, bool& refused) {
         return Armed(successes, refused, [&] { return host.Object()->Terminate(); });
     }},
};

class ControllerShield : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ControllerShield, AFailedAllocationGivesAFailureCodeAndNoException) {
    const MethodCase& method = GetParam();
    auto runWithFailureAfter = [&](std::size_t successes, bool& refused) {
        Installation installation;
        installation.CreateLog(Tracking::GuidMode::Vek1, 1024, 64, true);
        for (uint32_t i = 0; i < 6; ++i) installation.AddBundle(Payload(i, 300));
        Host host;
        if (method.initialized) {
            EXPECT_EQ(S_OK, host.Initialize(installation.Base()));
        }
        HRESULT hr = E_UNEXPECTED;
        EXPECT_NO_THROW(hr = method.run(host, installation, successes, refused)) << "after " << successes;
        return hr;
    };

    bool refused = false;
    const HRESULT unhurt = runWithFailureAfter(static_cast<std::size_t>(-1) / 2, refused);
    ASSERT_FALSE(refused);

    std::size_t successes = 0;
    for (;; ++successes) {
        const HRESULT hr = runWithFailureAfter(successes, refused);
        if (!refused) {
            // The method needed fewer allocations than that: it ran whole.
            EXPECT_EQ(unhurt, hr);
            break;
        }
        EXPECT_TRUE(hr == unhurt || hr == E_OUTOFMEMORY || hr == E_FAIL)
            << std::hex << "0x" << static_cast<unsigned>(hr) << " after " << std::dec << successes << " allocations";
        ASSERT_LT(successes, 100000u) << "the method never stops allocating";
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ControllerShield, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ControllerTest
