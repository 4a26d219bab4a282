// The Controller object as COM sees it: its identity and reference count in
// the stand-alone and the aggregated wrapper, the module lock it holds, and
// the slot order of IUploadStream as a C client calls it.
#include <gtest/gtest.h>

#include <string>

#include "ControllerTestSupport.h"
#include "OuterObject.h"
#include "ComRuntime/GuidText.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"

namespace ControllerTest {
namespace {

using Tracking::CController;

// A module lock count the wrappers report to.
struct CountingLock {
    // Shared by both wrapper types and all tests in the process, which is why each test that reads
    // it first sets it to 0.
    static inline long count = 0;
    static void Lock() { ++count; }
    static void Unlock() { --count; }
};

using Standalone = Tracking::CComObjectStandalone<CController, CountingLock>;
using Aggregated = Tracking::CComObjectAggregated<CController, CountingLock>;

// A genuine interface that the controller does not offer, used to provoke refusals.
const IID kOtherIid = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};  // IDispatch

// Follows one stand-alone object from creation to its last Release. The lock count stays at 1
// however many references exist, because the lock belongs to the object and not to a reference.
TEST(ControllerObject, AnswersIUnknownAndIUploadStreamOnly) {
    CountingLock::count = 0;
    IUploadStream* stream = nullptr;
    ASSERT_EQ(Standalone::CreateInstance(IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(CountingLock::count, 1);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM clients compare IUnknown pointers to tell whether two interfaces belong to one object,
    // so this query must give a stable address.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(stream)) << "one identity";
    IUploadStream* again = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IUploadStream, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, stream);

    // Starts as a non-null dummy so that the check below proves the refused query cleared it. It
    // must never be dereferenced.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(stream->QueryInterface(kOtherIid, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(stream->QueryInterface(CLSID_Controller, &other), E_NOINTERFACE);
    EXPECT_EQ(stream->QueryInterface(IID_IUploadStream, nullptr), E_POINTER);

    // One from CreateInstance, two from the queries.
    EXPECT_EQ(stream->AddRef(), 4u);
    EXPECT_EQ(stream->Release(), 3u);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(CountingLock::count, 1);
    // The last reference: the object is gone after this, and all three pointers, being the same
    // address, are dead.
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(CountingLock::count, 0);
}

// A refused interface must not leave a half-owned object behind. The caller gets no pointer it
// could release, so a lock still held here would stay for good.
TEST(ControllerObject, CreationForAnUnknownInterfaceLeavesNothing) {
    CountingLock::count = 0;
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(Standalone::CreateInstance(kOtherIid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CountingLock::count, 0);
    EXPECT_EQ(Standalone::CreateInstance(IID_IUploadStream, nullptr), E_POINTER);
}

using Outer = TestSupport::OuterObject;

// Two counts are at work: references taken through IUploadStream land on the outer object, those
// on the inner IUnknown stay with the inner object. The outer object owns the inner one through
// that inner pointer.
TEST(ControllerObject, AggregatedForwardsIUnknownToTheOuterObject) {
    CountingLock::count = 0;
    Outer outer;
    ASSERT_EQ(Aggregated::CreateInstance(&outer, &outer.inner), S_OK);
    ASSERT_NE(outer.inner, nullptr);
    EXPECT_EQ(CountingLock::count, 1);
    // The inner object takes no reference on its outer one. If it did, each would keep the other
    // alive.
    EXPECT_EQ(outer.count, 1u);

    IUploadStream* stream = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    EXPECT_EQ(outer.count, 2u) << "the reference counts on the outer object";
    EXPECT_EQ(stream->AddRef(), 3u);
    EXPECT_EQ(stream->Release(), 2u);

    // QueryInterface through the interface is the outer object's.
    IUnknown* identity = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    // Only the query made through the stream reached the outer object; the earlier one on the
    // inner IUnknown was answered there.
    EXPECT_EQ(outer.queries, 1);
    // Gives back the reference from the query, taking the outer count from 3 to 2; the stream's
    // own Release below brings it to 1.
    identity->Release();

    // The interface works like the stand-alone one.
    EXPECT_EQ(stream->Terminate(), S_OK);
    LONG bytes = -1;
    EXPECT_EQ(stream->BytesLeftToUpload(&bytes), S_OK);
    EXPECT_EQ(bytes, 0);
    stream->Release();
    EXPECT_EQ(outer.count, 1u);

    // The inner IUnknown has its own count and identity.
    IUnknown* innerAgain = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)), S_OK);
    EXPECT_EQ(innerAgain, outer.inner);
    EXPECT_EQ(outer.count, 1u);
    // One reference from CreateInstance plus one from the query makes 2, so this returns 1 and the
    // inner object lives on.
    EXPECT_EQ(innerAgain->Release(), 1u);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(outer.inner->QueryInterface(kOtherIid, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(outer.inner->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // Destroys the inner object while the outer one, a local variable, still exists. This order
    // matters because the inner object forwards to it.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(CountingLock::count, 0);
}

// Without an outer object there is nothing to forward IUnknown to, so creation fails, clears the
// output and takes no lock.
TEST(ControllerObject, AggregatedNeedsItsOuterObject) {
    CountingLock::count = 0;
    IUnknown* inner = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(Aggregated::CreateInstance(nullptr, &inner), E_POINTER);
    EXPECT_EQ(inner, nullptr);
    EXPECT_EQ(CountingLock::count, 0);
}

// A C client sees a table of function pointers: slot 3 is Initialize, 4
// BytesLeftToUpload, 5 GetUploadChunk, 6 UploadChunkResult, 7 Terminate.
// Each slot, called through the table, writes its own trace line.
struct Vtable {
    // The three IUnknown methods fill slots 0 to 2, which puts Initialize at 3. The object is
    // passed explicitly as first argument, as C has no this pointer. Order and signatures must
    // match the interface, or a call lands in another method.
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IUploadStream*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(IUploadStream*);
    ULONG(STDMETHODCALLTYPE* Release)(IUploadStream*);
    HRESULT(STDMETHODCALLTYPE* Initialize)(IUploadStream*, int, BSTR, BSTR, BSTR, BSTR, BSTR*);
    HRESULT(STDMETHODCALLTYPE* BytesLeftToUpload)(IUploadStream*, LONG*);
    HRESULT(STDMETHODCALLTYPE* GetUploadChunk)(IUploadStream*, LONG, IStream**, BSTR*, BSTR*, BSTR*, BSTR*);
    HRESULT(STDMETHODCALLTYPE* UploadChunkResult)(IUploadStream*, BSTR, LONG, IStream*, BSTR*);
    HRESULT(STDMETHODCALLTYPE* Terminate)(IUploadStream*);
};

TEST(ControllerObject, SlotsAreInInterfaceOrder) {
    Host host;
    IUploadStream* object = host.Object();
    // A COM interface pointer points to an object whose first word is the address of its function
    // table.
    const Vtable* table = *reinterpret_cast<const Vtable* const*>(object);
    TestSupport::DebugCapture capture;

    // The host helper already holds one reference, hence 2 here and 1 after the Release.
    EXPECT_EQ(table->AddRef(object), 2u);
    EXPECT_EQ(table->Release(object), 1u);
    void* unknown = nullptr;
    ASSERT_EQ(table->QueryInterface(object, IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(object));
    table->Release(object);

    // A valid pointer to a null BSTR names no base folder, so no log is opened. The zero bytes,
    // E_FAIL and nothing-left results below all follow from that.
    BSTR reserved = nullptr;
    EXPECT_EQ(table->Initialize(object, 1, nullptr, nullptr, nullptr, nullptr, &reserved), S_OK);
    LONG bytes = -1;
    EXPECT_EQ(table->BytesLeftToUpload(object, &bytes), S_OK);
    EXPECT_EQ(bytes, 0);
    IStream* content = nullptr;
    BSTR tag = nullptr;
    BSTR headers = nullptr;
    BSTR query = nullptr;
    EXPECT_EQ(table->GetUploadChunk(object, 4096, &content, &tag, &headers, &query, nullptr), E_FAIL);
    EXPECT_EQ(table->UploadChunkResult(object, nullptr, 2, nullptr, nullptr), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(table->Terminate(object), S_OK);

    // The exact text proves the order: if two slots were swapped, their names would trade places.
    // The cookie line falls between the chunk and result traces because there is no log to read
    // from.
    EXPECT_EQ(capture.Text(), host.TraceLine("Initialize") + host.TraceLine("BytesLeftToUpload") +
                                  host.TraceLine("GetUploadChunk") +
                                  "CLogIO::GetBundles() returned a null pointer for cookie!\r\n" +
                                  host.TraceLine("UploadChunkResult") + host.TraceLine("Terminate"));
}

using ComRuntime::GuidText;

// Clients and registrations hold these values on their own side, so a changed one would compile
// here and still break them.
TEST(ControllerObject, IdentitiesAreTheRegisteredOnes) {
    EXPECT_EQ(GuidText(IID_IUploadStream), "{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}");
    EXPECT_EQ(GuidText(CLSID_Controller), "{DCB2B478-EFF6-48F6-B718-13E98876854E}");
    // HRESULT is signed and failure codes have the top bit set, so the cast lets the code be
    // compared as plain hexadecimal.
    EXPECT_EQ(static_cast<uint32_t>(E_UPLOAD_NOTHING_LEFT), 0x8004F200u);
    EXPECT_EQ(VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE, 0x3C61);
    // A plain long has 8 bytes on 64-bit Linux, whereas the interface needs the 4-byte Windows
    // type.
    EXPECT_EQ(sizeof(LONG), 4u);
}

}  // namespace
}  // namespace ControllerTest
