// The Linux COM types have COM's binary shape: what a C host sees.

#include "ComRuntime/Com.h"
#include "ComRuntime/GuidText.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Without the braces of the registry form.
std::string Text(const GUID& guid) { return ComRuntime::GuidText(guid).substr(1, 36); }

// Comparing whole text forms catches a swapped byte order or a mistyped digit in any field, which
// a comparison of two constants with each other would miss.
TEST(PlatformComLayout, InterfaceIdentifiersHaveWindowsValues) {
    EXPECT_EQ("00000000-0000-0000-C000-000000000046", Text(IID_IUnknown));
    EXPECT_EQ("00000001-0000-0000-C000-000000000046", Text(IID_IClassFactory));
    EXPECT_EQ("0000000C-0000-0000-C000-000000000046", Text(IID_IStream));
    // This identifier does not share the 0000-0000-C000-000000000046 tail of its neighbours, so
    // its value cannot be worked out from theirs.
    EXPECT_EQ("0C733A30-2A1C-11CE-ADE5-00AA0044773D", Text(IID_ISequentialStream));
    EXPECT_EQ("00020400-0000-0000-C000-000000000046", Text(IID_IDispatch));
    EXPECT_TRUE(IID_IStream == IID_IStream);
    EXPECT_FALSE(IsEqualIID(IID_IStream, IID_IUnknown));
}

TEST(PlatformComLayout, ResultCodes) {
    // The macro keeps the low 16 bits of the Win32 code and sets the failure bit and facility 7:
    // code 122 is 0x7A, which gives 0x8007007A. Zero has to pass through as S_OK instead of
    // becoming 0x80070000.
    EXPECT_EQ(static_cast<HRESULT>(0x8007007A), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(0));
    EXPECT_TRUE(FAILED(E_FAIL));
    // S_FALSE is 1. Success is decided by the sign bit alone, so code that compares with S_OK
    // treats this value differently from code that uses SUCCEEDED.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(static_cast<HRESULT>(0x80004005), E_FAIL);
    EXPECT_EQ(static_cast<HRESULT>(0x80040111), CLASS_E_CLASSNOTAVAILABLE);
}

TEST(PlatformComLayout, StructuresKeepWindowsFieldOrder) {
    LARGE_INTEGER value;
    value.QuadPart = -2;
    // As 64 bits, -2 is 0xFFFFFFFFFFFFFFFE: the low half is 0xFFFFFFFE, and the high half is all
    // ones, which reads as -1 because HighPart is signed.
    EXPECT_EQ(0xFFFFFFFEu, value.LowPart);
    EXPECT_EQ(-1, value.HighPart);
    // The halves can be reached directly and through u; both spellings must name the same storage,
    // since C sources use either.
    EXPECT_EQ(value.LowPart, value.u.LowPart);
    EXPECT_EQ(0u, offsetof(STATSTG, pwcsName));
    // Offsets are compared by order and not by number, because the pointer at the front makes them
    // depend on the pointer width.
    EXPECT_LT(offsetof(STATSTG, type), offsetof(STATSTG, cbSize));
    EXPECT_LT(offsetof(STATSTG, cbSize), offsetof(STATSTG, mtime));
    EXPECT_LT(offsetof(STATSTG, atime), offsetof(STATSTG, grfMode));
    EXPECT_LT(offsetof(STATSTG, grfLocksSupported), offsetof(STATSTG, clsid));
    EXPECT_LT(offsetof(STATSTG, grfStateBits), offsetof(STATSTG, reserved));
}

// A C host calls through the vtable: slot n, the object as first argument.
class SlotRecorder final : public IStream, public IClassFactory {
public:
    // Each override reports its own vtable index, so a call through a raw slot tells which method
    // it reached. Both bases begin with IUnknown's three methods, and this one set of overrides
    // serves both vtables.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Record(0); }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(Record(1)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(Record(2)); }
    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return Record(3); }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return Record(4); }
    // The offset is kept as well as the slot, so that a mismatch in how the union is passed shows
    // up as a wrong number.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD, ULARGE_INTEGER*) override {
        seekMove = move.QuadPart;
        return Record(5);
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return Record(6); }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return Record(7);
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return Record(8); }
    HRESULT STDMETHODCALLTYPE Revert() override { return Record(9); }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return Record(10); }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return Record(11); }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return Record(12); }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return Record(13); }
    // The factory's own methods sit in slots 3 and 4, as Read and Write do in the stream. The
    // added 100 keeps the two interfaces apart in the record.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return Record(103); }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return Record(104); }

    // The zero serves as S_OK for methods that return an HRESULT and as a plain count for AddRef
    // and Release; nothing is freed at zero.
    int Record(int slot) {
        last = slot;
        return 0;
    }
    int last = -1;
    LONGLONG seekMove = 0;
};

// The static type of the argument matters: the recorder holds one vtable pointer for each of its
// two bases, and converting to IStream* or IClassFactory* first selects which one is read.
template <typename Object>
void* const* VtableOf(Object* object) {
    return *reinterpret_cast<void* const* const*>(object);
}

TEST(PlatformComLayout, VtableSlotsAreInComOrder) {
    SlotRecorder recorder;
    IStream* stream = &recorder;
    void* const* slots = VtableOf(stream);
    using NoArguments = HRESULT (*)(IStream*);
    // Release and Revert take nothing but the object, so one function type does for both slots.
    for (int slot : {2, 9}) {
        reinterpret_cast<NoArguments>(slots[slot])(stream);
        EXPECT_EQ(slot, recorder.last);
    }
    using ReadSlot = HRESULT (*)(IStream*, void*, ULONG, ULONG*);
    reinterpret_cast<ReadSlot>(slots[3])(stream, nullptr, 0, nullptr);
    EXPECT_EQ(3, recorder.last);
    using SeekSlot = HRESULT (*)(IStream*, LARGE_INTEGER, DWORD, ULARGE_INTEGER*);
    LARGE_INTEGER move;
    move.QuadPart = -12345;
    reinterpret_cast<SeekSlot>(slots[5])(stream, move, STREAM_SEEK_END, nullptr);
    EXPECT_EQ(5, recorder.last);
    EXPECT_EQ(-12345, recorder.seekMove) << "LARGE_INTEGER passes by value as in C";
    using StatSlot = HRESULT (*)(IStream*, STATSTG*, DWORD);
    reinterpret_cast<StatSlot>(slots[12])(stream, nullptr, 0);
    EXPECT_EQ(12, recorder.last);
    using CloneSlot = HRESULT (*)(IStream*, IStream**);
    reinterpret_cast<CloneSlot>(slots[13])(stream, nullptr);
    EXPECT_EQ(13, recorder.last);

    // Slot 4 here must record 104; a 4 would mean that the stream's vtable had been read. The call
    // enters with the address of the second base, and the vtable entry has to lead back to the
    // whole recorder for its field to be set.
    IClassFactory* factory = &recorder;
    void* const* factorySlots = VtableOf(factory);
    using LockServerSlot = HRESULT (*)(IClassFactory*, BOOL);
    reinterpret_cast<LockServerSlot>(factorySlots[4])(factory, TRUE);
    EXPECT_EQ(104, recorder.last);
}

}  // namespace
