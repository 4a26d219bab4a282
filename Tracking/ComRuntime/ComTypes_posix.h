#pragma once
// Linux only; include ComRuntime/Com.h instead. The part of COM, OLE Automation
// and Windows' global memory that the component and its hosts use, in
// Windows' names and layouts, in the global namespace, over the integer
// types of Platform/WinTypes_posix.h:
//   - a BSTR is UTF-16 text with a NUL, preceded by its length in bytes (32
//     bits);
//   - interfaces are structs of pure virtual functions in COM's slot order
//     and without a virtual destructor, so that the vtable of the Itanium C++
//     ABI is laid out as COM's: one pointer per method, in slot order, with
//     the object as the first argument. STDMETHODCALLTYPE is empty here;
//   - the functions are exported from the component's shared library with C
//     linkage, so that a host frees with SysFreeString what we allocate.
// BSTRs and global memory blocks are plain malloc/free memory, and nothing
// about them is kept aside, so that a host linking its own copy of these
// functions can free what ours made and the other way round.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Platform/Export.h"
#include "Platform/WinTypes_posix.h"

typedef OLECHAR* BSTR;
typedef void* HGLOBAL;  // a handle, not the block's address (GlobalLock gives that)

#define STDMETHODCALLTYPE

// Result codes of COM, OLE Automation and structured storage.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
inline constexpr HRESULT STG_E_SEEKERROR = static_cast<HRESULT>(0x80030019u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);

// GUIDs.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

// 64-bit integers as COM passes them: by value, with their halves at hand.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Structured storage: what IStream::Stat reports, and the constants of
// IStream's methods.
struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

enum STGTY { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum STREAM_SEEK { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum STATFLAG { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };

// Global memory flags.
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Interfaces.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct ISequentialStream : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

struct IStream : public ISequentialStream {
    virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                           ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                             ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                                   DWORD dwLockType) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) = 0;
};

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

extern const IID IID_IUnknown;
extern const IID IID_ISequentialStream;
extern const IID IID_IStream;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;

static_assert(sizeof(HRESULT) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(OLECHAR) == 2 && sizeof(GUID) == 16);
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8 && sizeof(FILETIME) == 8);

// BSTR: UTF-16 text with a NUL, preceded by its length in bytes. A null BSTR
// is the empty string: its lengths are 0, freeing it does nothing.
// SysAllocStringLen copies length characters (NULs included) or, from null,
// makes a zero-filled string of that length. A string above 2^31 bytes is not
// made (null, as when memory runs out).
ZODEZAZO_API BSTR SysAllocString(const OLECHAR* text);
ZODEZAZO_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
ZODEZAZO_API void SysFreeString(BSTR text);
ZODEZAZO_API UINT SysStringLen(BSTR text);
ZODEZAZO_API UINT SysStringByteLen(BSTR text);

// Global memory. A movable block (GMEM_MOVEABLE) is known by a handle that is
// not its address: GlobalLock gives the address, GlobalReAlloc may move the
// memory but keeps the handle, and a movable block of 0 bytes has no memory
// (GlobalLock gives null). A fixed block's handle is its address.
// GMEM_ZEROINIT zero-fills the block, and with GlobalReAlloc the part it
// grows by. Sizes above 0x7FFFFFFF are refused (null), as a 32-bit system
// refuses them, so a negative 32-bit size taken as unsigned fails alike.
// GlobalFree gives null, or the handle back when it is not one of ours.
ZODEZAZO_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
ZODEZAZO_API HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags);
ZODEZAZO_API LPVOID GlobalLock(HGLOBAL memory);
ZODEZAZO_API BOOL GlobalUnlock(HGLOBAL memory);
ZODEZAZO_API SIZE_T GlobalSize(HGLOBAL memory);
ZODEZAZO_API HGLOBAL GlobalFree(HGLOBAL memory);

// A memory stream over a global memory block, as ole32 makes it: a null
// block is a new empty movable one; the stream grows the block as it is
// written, keeps a 32-bit position and size (the high half of 64-bit
// arguments is not looked at), and frees the block at its final Release when
// deleteOnRelease is set. Clones share the block and have their own
// position. GetHGlobalFromStream answers only for such streams.
ZODEZAZO_API HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream);
ZODEZAZO_API HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory);
