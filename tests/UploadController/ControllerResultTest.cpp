// UploadChunkResult: which results free the chunk's bundles, which reply
// keywords set which status flags, how much of a reply is read, and what the
// host is told about what is left.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ControllerTestSupport.h"
#include "Platform/SystemCalls.h"

namespace ControllerTest {
namespace {

using ControllerTest::PrintTo;

// Three bundles in a mode-1 log, one chunk of all three in flight.
class ControllerResultInFlight : public ::testing::Test {
protected:
    void SetUp() override {
        installation.CreateLog(Tracking::GuidMode::Vek1);
        // A key block the server asks for again can be built, and counts.
        installation.WriteSealedSettings();
        for (uint32_t i = 0; i < 3; ++i)
            numbers.push_back(installation.AddBundle(Payload(i, 50), Tracking::GuidMode::Vek1));
        ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
        tag = Tag(0, 3);
        Chunk chunk = host.GetChunk(65536);
        ASSERT_EQ(chunk.hr, S_OK);
        ASSERT_EQ(chunk.tag, tag);
    }

    // Joins the numbers of the half-open range from..to with commas, in the order they were added:
    // Tag(0, 2) gives the first two, and an empty range gives an empty string.
    std::string Tag(std::size_t from, std::size_t to) const {
        std::string text;
        for (std::size_t i = from; i < to; ++i) text += (i > from ? "," : "") + std::to_string(numbers[i]);
        return text;
    }

    uint32_t FlagsInFile() const { return installation.Snapshot(Tracking::GuidMode::Vek1).header.statusFlags; }

    Installation installation;
    // Declared after installation and therefore destroyed before it, so the controller is let go
    // while the installation it works on still exists.
    Host host;
    std::vector<uint32_t> numbers;
    std::string tag;
};

TEST_F(ControllerResultInFlight, DeliveredWithItsTagFreesTheBundles) {
    EXPECT_EQ(host.Result(tag, 0, "OK"), E_UPLOAD_NOTHING_LEFT);
    EXPECT_TRUE(installation.PendingInFile(Tracking::GuidMode::Vek1).empty());
    EXPECT_EQ(host.BytesLeft(), 0);
    EXPECT_EQ(host.GetChunk(65536).hr, E_FAIL);
}

TEST_F(ControllerResultInFlight, PartOfTheLogDeliveredLeavesTheRest) {
    // A new chunk of the first bundle only replaces the one in flight.
    Chunk chunk = host.GetChunk(102);
    ASSERT_EQ(chunk.hr, S_OK);
    ASSERT_EQ(chunk.tag, Tag(0, 1));
    EXPECT_EQ(host.Result(chunk.tag, 0, "OK"), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1), (std::vector<uint32_t>{numbers[1], numbers[2]}));
    EXPECT_EQ(host.GetChunk(65536).tag, Tag(1, 3));
}

TEST_F(ControllerResultInFlight, WrongTagMarksNothingAndEndsTheChunk) {
    EXPECT_EQ(host.Result(Tag(0, 2), 0, "OK"), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
    // The stored cookie is gone: the right tag now comes too late.
    EXPECT_EQ(host.Result(tag, 0, "OK"), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
}

TEST_F(ControllerResultInFlight, SameResultTwiceMarksOnlyOnce) {
    EXPECT_EQ(host.Result(tag, 0, "OK"), E_UPLOAD_NOTHING_LEFT);
    // The writer adds a bundle; the second report must not free it.
    uint32_t later = installation.AddBundle(Payload(9, 50), Tracking::GuidMode::Vek1);
    EXPECT_EQ(host.Result(tag, 0, "OK"), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1), std::vector<uint32_t>{later});
}

TEST_F(ControllerResultInFlight, RefusedForItsSizeCountsAsDone) {
    TestSupport::DebugCapture capture;
    EXPECT_EQ(host.Result(tag, VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE, "resendkey deactivate"), E_UPLOAD_NOTHING_LEFT);
    EXPECT_TRUE(installation.PendingInFile(Tracking::GuidMode::Vek1).empty());
    // The reply of a refused chunk is not read.
    EXPECT_EQ(FlagsInFile(), 0u);
    EXPECT_EQ(capture.Text(), host.TraceLine("UploadChunkResult") +
                                  "##### ZODezazo::CController::UploadChunkResult() got status "
                                  "VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE for cookie '" +
                                  tag + "'\n\r\n");
}

TEST_F(ControllerResultInFlight, RefusedWithoutTagShowsNoneAndMarksNothing) {
    TestSupport::DebugCapture capture;
    EXPECT_EQ(host.Result(std::nullopt, VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
    EXPECT_EQ(capture.Text(), host.TraceLine("UploadChunkResult") +
                                  "##### ZODezazo::CController::UploadChunkResult() got status "
                                  "VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE for cookie '<none>'\n\r\n");
    // The chunk is still in flight: its tag still frees it.
    EXPECT_EQ(host.Result(tag, 0, "OK"), E_UPLOAD_NOTHING_LEFT);
}

TEST_F(ControllerResultInFlight, RefusedWithEmptyTagShowsItAndMarksNothing) {
    TestSupport::DebugCapture capture;
    EXPECT_EQ(host.Result(std::string(), VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
    EXPECT_EQ(TestSupport::CountOccurrences(capture.Text(), "for cookie ''\n\r\n"), 1u);
    EXPECT_EQ(host.Result(tag, 0, "OK"), E_UPLOAD_NOTHING_LEFT);
}

TEST_F(ControllerResultInFlight, NullOrEmptyTagWithStatusZeroStillReadsTheReply) {
    EXPECT_EQ(host.Result(std::nullopt, 0, "sendenv"), S_OK);
    EXPECT_EQ(host.Result(std::string(), 0, "suspend"), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
    EXPECT_EQ(FlagsInFile(), Tracking::StatusSendEnvironment | Tracking::StatusSuspend);
    EXPECT_EQ(host.Result(tag, 0, std::nullopt), E_UPLOAD_NOTHING_LEFT);
}

// Every status but 0 and 15457 means "not delivered": nothing is marked, the
// reply is not read, and the same bundles go out again.
class UndeliveredStatus : public ControllerResultInFlight, public ::testing::WithParamInterface<LONG> {};

TEST_P(UndeliveredStatus, MarksNothing) {
    EXPECT_EQ(host.Result(tag, GetParam(), "resendkey deactivate suspend sendenv"), S_OK);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
    EXPECT_EQ(FlagsInFile(), 0u);
    EXPECT_EQ(host.BytesLeft(), 3 * 1024);
    Chunk again = host.GetChunk(65536);
    ASSERT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.tag, tag);
}

// 15456 and 15458 enclose the one special status. 200 is in the list because success is 0 here: an
// HTTP code passed straight through counts as a failure. The rest cover negative values and both
// ends of LONG.
INSTANTIATE_TEST_SUITE_P(ControllerResult, UndeliveredStatus,
                         ::testing::Values(1, -1, 200, 404, 15456, 15458, LONG(0x80004005), LONG(INT32_MIN),
                                           LONG(INT32_MAX)));

// Keywords are searched case-sensitively anywhere in the reply, after the
// acknowledgement; each sets its flag, and the file gets the word at once.
struct KeywordCase {
    // Becomes part of the gtest test name, so it may hold only letters and digits and must be
    // unique within its list.
    const char* name;
    const char* reply;
    // The complete status word expected afterwards, not just the bits to look for: the log starts
    // with no flags set, and the test compares for equality.
    uint32_t flags;
};

class ReplyKeywords : public ControllerResultInFlight, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(ReplyKeywords, SetTheirFlags) {
    const KeywordCase& c = GetParam();
    const bool keyRequested = (c.flags & Tracking::StatusKeyPending) != 0;
    // The bundles are gone either way; a requested key block is pending.
    EXPECT_EQ(host.Result(tag, 0, c.reply), keyRequested ? S_OK : E_UPLOAD_NOTHING_LEFT);
    EXPECT_TRUE(installation.PendingInFile(Tracking::GuidMode::Vek1).empty());
    EXPECT_EQ(FlagsInFile(), c.flags);
    EXPECT_EQ(host.BytesLeft(), keyRequested ? 1024 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    ControllerResult, ReplyKeywords,
    ::testing::Values(KeywordCase{"Plain", "OK", 0},
                      KeywordCase{"Empty", "", 0},
                      KeywordCase{"ResendKey", "resendkey", Tracking::StatusKeyPending},
                      KeywordCase{"CapitalResendKey", "Resendkey", 0},
                      KeywordCase{"UpperCase", "DEACTIVATE SUSPEND SENDENV", 0},
                      KeywordCase{"Deactivate", "deactivate", Tracking::StatusDeactivate},
                      KeywordCase{"SendEnvAndSuspend", "status=ok;sendenv;suspend",
                                  Tracking::StatusSendEnvironment | Tracking::StatusSuspend},
                      KeywordCase{"InsideWords", "xxsuspendedxx", Tracking::StatusSuspend},
                      KeywordCase{"All", "sendenv suspend deactivate resendkey",
                                  Tracking::StatusKeyPending | Tracking::StatusDeactivate | Tracking::StatusSuspend |
                                      Tracking::StatusSendEnvironment},
                      KeywordCase{"Broken", "resend key deact ivate", 0}),
    [](const ::testing::TestParamInfo<KeywordCase>& info) { return std::string(info.param.name); });

// The NUL is appended as a single char because a string literal would end at it. MakeStream copies
// by length, so all 13 bytes reach the stream, 2 + 1 + 10, and it is the controller that stops at
// the NUL.
TEST_F(ControllerResultInFlight, TextAfterANulByteDoesNotCount) {
    std::string reply = "OK";
    reply += '\0';
    reply += "deactivate";
    EXPECT_EQ(host.Result(tag, 0, reply), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(FlagsInFile(), 0u);
}

// Only the first 10240 bytes of a reply are read.
struct ReplyLengthCase {
    const char* name;
    std::size_t length;
    // Offset of the first letter. The keyword is 10 bytes long, so it is seen only if keywordAt +
    // 10 is at most 10240.
    std::size_t keywordAt;
    bool seen;
};

// Needs at + 10 <= length, since the copy does not check the bounds of the string. The dots around
// the word cannot form another keyword.
std::string ReplyWithDeactivateAt(std::size_t length, std::size_t at) {
    std::string reply(length, '.');
    std::memcpy(reply.data() + at, "deactivate", 10);
    return reply;
}

class ReplyLength : public ControllerResultInFlight, public ::testing::WithParamInterface<ReplyLengthCase> {};

TEST_P(ReplyLength, KeywordsBeyondTheLimitAreNotSeen) {
    const ReplyLengthCase& c = GetParam();
    // The return value is left unchecked, as it would be the same whether or not the keyword was
    // found.
    host.Result(tag, 0, ReplyWithDeactivateAt(c.length, c.keywordAt));
    EXPECT_EQ(FlagsInFile(), c.seen ? Tracking::StatusDeactivate : 0u);
}

// At 10230 the keyword ends on byte 10240, the last one read; at 10231 its final letter falls
// outside and the rest does not match. ExactlyTheLimit and Short put the keyword at the very end
// of the reply, so a match must not depend on a byte after it.
INSTANTIATE_TEST_SUITE_P(ControllerResult, ReplyLength,
                         ::testing::Values(ReplyLengthCase{"LongAt15000", 20000, 15000, false},
                                           ReplyLengthCase{"LongEndingAtTheLimit", 20000, 10230, true},
                                           ReplyLengthCase{"LongCrossingTheLimit", 20000, 10231, false},
                                           ReplyLengthCase{"ExactlyTheLimit", 10240, 10230, true},
                                           ReplyLengthCase{"Short", 100, 90, true}),
                         [](const ::testing::TestParamInfo<ReplyLengthCase>& info) {
                             return std::string(info.param.name);
                         });

// A host's stream that misbehaves: Stat fails or reports a huge size, Read
// reports more than it was asked for. It serves its text from offset 0.
class FakeReplyStream final : public IStream {
public:
    enum class StatMode { Fails, Huge, Honest };

    // readOverstatement is added to the count each Read reports; 0 makes Read honest.
    FakeReplyStream(std::string text, StatMode stat, ULONG readOverstatement)
        : text_(std::move(text)), stat_(stat), readOverstatement_(readOverstatement) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Answers to IUnknown alone, so a caller that asks this stream for another interface, even
        // IStream, is refused and has to use the pointer it was given.
        if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The count starts at 1 for the test that owns the object, and reaching zero deletes nothing,
    // because the object was not allocated with new.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        ++reads;
        largestRead = std::max(largestRead, count);
        // Seek can put the position past the end of the text; without this test the unsigned
        // subtraction would wrap to a huge number of bytes left.
        std::size_t left = position_ < text_.size() ? text_.size() - position_ : 0;
        std::size_t n = std::min<std::size_t>(left, count);
        std::memcpy(buffer, text_.data() + position_, n);
        position_ += n;
        // Only the reported count is wrong, not the data. With an overstatement of 4096, a request
        // for 10240 bytes delivers 10240 and claims 14336, more than the caller's buffer holds.
        if (read != nullptr) *read = static_cast<ULONG>(n) + readOverstatement_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        // Only moves from the start are carried out. Other origins still return S_OK but leave the
        // position as it is, so seeking to the end does not reveal the length of the text.
        if (origin == STREAM_SEEK_SET && move.QuadPart >= 0) position_ = static_cast<std::size_t>(move.QuadPart);
        if (newPosition != nullptr) newPosition->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat_ == StatMode::Fails) return E_FAIL;
        // Clears the whole structure, so the name pointer is null and a caller that frees it does
        // no harm.
        std::memset(stat, 0, sizeof *stat);
        // The huge size is 2^32 + 5, whose low 32 bits are just 5: code that cut it to a ULONG
        // would read five bytes and miss the keyword.
        stat->cbSize.QuadPart = stat_ == StatMode::Huge ? (1ull << 32) + 5 : text_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_FAIL; }

    int reads = 0;
    ULONG largestRead = 0;

private:
    std::string text_;
    StatMode stat_;
    ULONG readOverstatement_;
    std::size_t position_ = 0;
    ULONG refs_ = 1;
};

struct FakeStreamCase {
    const char* name;
    FakeReplyStream::StatMode stat;
    ULONG readOverstatement;
    std::size_t keywordAt;  // in a reply of 20000 bytes
    bool seen;
};

class OddReplyStream : public ControllerResultInFlight, public ::testing::WithParamInterface<FakeStreamCase> {};

TEST_P(OddReplyStream, IsReadAtMostToTheLimit) {
    const FakeStreamCase& c = GetParam();
    FakeReplyStream stream(ReplyWithDeactivateAt(20000, c.keywordAt), c.stat, c.readOverstatement);
    EXPECT_EQ(host.ResultWithStream(tag, 0, &stream), E_UPLOAD_NOTHING_LEFT);
    // One read of exactly the limit is expected in every case, whether Stat fails, exaggerates or
    // truthfully reports 20000.
    EXPECT_EQ(stream.reads, 1);
    EXPECT_EQ(stream.largestRead, 10240u);
    EXPECT_EQ(FlagsInFile(), c.seen ? Tracking::StatusDeactivate : 0u);
}

// In the last case the keyword lies within the 10240 bytes really delivered, so it must be found
// although the reported count of 14336 is impossible.
INSTANTIATE_TEST_SUITE_P(
    ControllerResult, OddReplyStream,
    ::testing::Values(FakeStreamCase{"StatFailsKeywordInside", FakeReplyStream::StatMode::Fails, 0, 10000, true},
                      FakeStreamCase{"StatFailsKeywordBeyond", FakeReplyStream::StatMode::Fails, 0, 15000, false},
                      FakeStreamCase{"HugeSizeKeywordInside", FakeReplyStream::StatMode::Huge, 0, 5000, true},
                      FakeStreamCase{"HugeSizeKeywordBeyond", FakeReplyStream::StatMode::Huge, 0, 12000, false},
                      FakeStreamCase{"ReadOverstatesItsCount", FakeReplyStream::StatMode::Honest, 4096, 10000, true}),
    [](const ::testing::TestParamInfo<FakeStreamCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerResultInFlight, ReplyIsReadFromItsStart) {
    ComPtr<IStream> reply = MakeStream(std::string("sendenv"));
    LARGE_INTEGER end{};
    // The text is 7 bytes long, so this leaves the stream at its end. A read without going back to
    // the start would get nothing and the flag would stay unset.
    end.QuadPart = 7;
    ASSERT_EQ(reply->Seek(end, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(host.ResultWithStream(tag, 0, reply.get()), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(FlagsInFile(), Tracking::StatusSendEnvironment);
}

// The named mutex's waits, counted, and failing while failuresLeft is above 0.
struct MutexWaits {
    static inline int waits = 0;
    static inline int failuresLeft = 0;
    static Platform::WaitResult Wait(Platform::NamedMutex::State* state, uint32_t timeout) {
        ++waits;
        if (failuresLeft > 0) {
            --failuresLeft;
            return Platform::WaitResult::Failed;
        }
        return Platform::NativeSystemCalls().waitMutex(state, timeout);
    }
    static Platform::SystemCalls Table() {
        Platform::SystemCalls calls = Platform::NativeSystemCalls();
        calls.waitMutex = &Wait;
        waits = 0;
        failuresLeft = 0;
        return calls;
    }
};

struct HoldCase {
    const char* name;
    LONG status;
    const char* reply;
    int waits;  // of the mutex during the result
};

class ResultHolds : public ControllerResultInFlight, public ::testing::WithParamInterface<HoldCase> {};

// A writer waits for the host once per result, not once for the
// acknowledgement and again for the count; a reply with commands still
// applies them between the two, each with its own hold.
TEST_P(ResultHolds, TakeTheLockAsOftenAsTheyMust) {
    const HoldCase& c = GetParam();
    Platform::ScopedSystemCalls counted(MutexWaits::Table());
    EXPECT_EQ(host.Result(tag, c.status, c.reply), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(MutexWaits::waits, c.waits);
    EXPECT_TRUE(installation.PendingInFile(Tracking::GuidMode::Vek1).empty());
}

INSTANTIATE_TEST_SUITE_P(ControllerResult, ResultHolds,
                         ::testing::Values(HoldCase{"Delivered", 0, "OK", 1},
                                           HoldCase{"RefusedForItsSize", VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE, "", 1},
                                           HoldCase{"WithTwoCommands", 0, "suspend sendenv", 4}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerResultInFlight, AcknowledgementWithoutTheLockStillCounts) {
    Platform::ScopedSystemCalls counted(MutexWaits::Table());
    MutexWaits::failuresLeft = 1;
    // The acknowledgement finds the lock taken and frees nothing; the count
    // tries for the lock on its own and sees the three bundles.
    EXPECT_EQ(host.Result(tag, 0, "OK"), S_OK);
    EXPECT_EQ(MutexWaits::waits, 2);
    EXPECT_EQ(installation.PendingInFile(Tracking::GuidMode::Vek1).size(), 3u);
    EXPECT_EQ(host.BytesLeft(), 3 * 1024);
}

TEST_F(ControllerResultInFlight, CommandsApplyAfterTheAcknowledgement) {
    // The key block asked for in the reply of the chunk that freed the last
    // bundle is still pending afterwards, and the count says so.
    EXPECT_EQ(host.Result(tag, 0, "resendkey"), S_OK);
    EXPECT_TRUE(installation.PendingInFile(Tracking::GuidMode::Vek1).empty());
    EXPECT_EQ(FlagsInFile() & Tracking::StatusKeyPending, Tracking::StatusKeyPending);
}

// No log is involved at all: before Initialize both a normal and a refused result find nothing
// pending, and the resendkey in the reply does not make a key block pending.
TEST(ControllerResult, WithoutInitializeNothingIsLeft) {
    Host host;
    EXPECT_EQ(host.Result(std::string("1,2"), 0, "resendkey"), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(host.Result(std::nullopt, VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE), E_UPLOAD_NOTHING_LEFT);
}

}  // namespace
}  // namespace ControllerTest
