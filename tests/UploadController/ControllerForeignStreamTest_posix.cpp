// A host that is not written in C++ hands the component its own IStream: a
// plain C vtable with no C++ type information behind it. The component must
// use it through the vtable alone (the sanitizer build checks that nothing
// asks for the type information such an object lacks).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CHostStream.h"
#include "ControllerTestSupport.h"

namespace ControllerTest {
namespace {

TEST(ControllerForeignStream, AReplyStreamMadeInCIsReadThroughItsVtable) {
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1);
    installation.AddBundle(Payload(0, 50), Tracking::GuidMode::Vek1);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);

    const std::string reply = "status ok; deactivate; sendenv";
    void* stream = CHostStreamCreate(reply.data(), reply.size());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(host.ResultWithStream(chunk.tag, 0, static_cast<IStream*>(stream)), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(installation.Snapshot(Tracking::GuidMode::Vek1).header.statusFlags,
              Tracking::StatusDeactivate | Tracking::StatusSendEnvironment);
    EXPECT_GE(CHostStreamReads(stream), 1u);
    EXPECT_EQ(CHostStreamReferences(stream), 1u) << "the component keeps no reference to the host's stream";
    CHostStreamRelease(stream);
}

}  // namespace
}  // namespace ControllerTest
