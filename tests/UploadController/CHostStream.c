/* The reply stream of a host written in C (CHostStream.h). The layouts are
 * the COM ones of the Linux build, spelled out in C: 32-bit HRESULT, ULONG
 * and DWORD, 64-bit LARGE_INTEGER, the STATSTG record, and the vtable slots
 * of IUnknown, ISequentialStream and IStream in order. */
#include "CHostStream.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;

typedef union {
    int64_t QuadPart;
} LargeInteger;

typedef union {
    uint64_t QuadPart;
} ULargeInteger;

typedef struct {
    DWORD low;
    DWORD high;
} FileTime;

typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} Guid;

typedef struct {
    void* name;
    DWORD type;
    ULargeInteger size;
    FileTime modified;
    FileTime created;
    FileTime accessed;
    DWORD mode;
    DWORD locksSupported;
    Guid clsid;
    DWORD stateBits;
    DWORD reserved;
} StatRecord;

#define S_OK ((HRESULT)0)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001u)

struct CStream;

typedef struct {
    HRESULT (*QueryInterface)(struct CStream* self, const Guid* iid, void** out);
    ULONG (*AddRef)(struct CStream* self);
    ULONG (*Release)(struct CStream* self);
    HRESULT (*Read)(struct CStream* self, void* buffer, ULONG count, ULONG* read);
    HRESULT (*Write)(struct CStream* self, const void* buffer, ULONG count, ULONG* written);
    HRESULT (*Seek)(struct CStream* self, LargeInteger move, DWORD origin, ULargeInteger* position);
    HRESULT (*SetSize)(struct CStream* self, ULargeInteger size);
    HRESULT (*CopyTo)(struct CStream* self, void* to, ULargeInteger count, ULargeInteger* read,
                      ULargeInteger* written);
    HRESULT (*Commit)(struct CStream* self, DWORD flags);
    HRESULT (*Revert)(struct CStream* self);
    HRESULT (*LockRegion)(struct CStream* self, ULargeInteger offset, ULargeInteger count, DWORD type);
    HRESULT (*UnlockRegion)(struct CStream* self, ULargeInteger offset, ULargeInteger count, DWORD type);
    HRESULT (*Stat)(struct CStream* self, StatRecord* record, DWORD flags);
    HRESULT (*Clone)(struct CStream* self, struct CStream** out);
} CStreamVtbl;

struct CStream {
    const CStreamVtbl* lpVtbl;
    ULONG references;
    unsigned reads;
    char* text;
    size_t length;
    size_t position;
};

/* {00000000-0000-0000-C000-000000000046}, {0C733A30-2A1C-11CE-ADE5-00AA0044773D},
 * {0000000C-0000-0000-C000-000000000046}: IUnknown, ISequentialStream, IStream. */
static const Guid kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const Guid kSequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
static const Guid kStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

static ULONG AddRef(struct CStream* self) { return ++self->references; }

static ULONG Release(struct CStream* self) {
    ULONG left = --self->references;
    if (left == 0) {
        free(self->text);
        free(self);
    }
    return left;
}

static HRESULT QueryInterface(struct CStream* self, const Guid* iid, void** out) {
    if (out == NULL) return E_POINTER;
    *out = NULL;
    if (memcmp(iid, &kUnknown, sizeof(Guid)) != 0 && memcmp(iid, &kSequentialStream, sizeof(Guid)) != 0 &&
        memcmp(iid, &kStream, sizeof(Guid)) != 0)
        return E_NOINTERFACE;
    AddRef(self);
    *out = self;
    return S_OK;
}

static HRESULT Read(struct CStream* self, void* buffer, ULONG count, ULONG* read) {
    size_t left = self->length - self->position;
    size_t n = count < left ? count : left;
    ++self->reads;
    memcpy(buffer, self->text + self->position, n);
    self->position += n;
    if (read != NULL) *read = (ULONG)n;
    return S_OK;
}

static HRESULT Write(struct CStream* self, const void* buffer, ULONG count, ULONG* written) {
    (void)self, (void)buffer, (void)count;
    if (written != NULL) *written = 0;
    return E_NOTIMPL;
}

static HRESULT Seek(struct CStream* self, LargeInteger move, DWORD origin, ULargeInteger* position) {
    int64_t base = origin == 0 ? 0 : origin == 1 ? (int64_t)self->position : (int64_t)self->length;
    int64_t target = base + move.QuadPart;
    if (origin > 2 || target < 0) return STG_E_INVALIDFUNCTION;
    self->position = (size_t)target > self->length ? self->length : (size_t)target;
    if (position != NULL) position->QuadPart = self->position;
    return S_OK;
}

static HRESULT SetSize(struct CStream* self, ULargeInteger size) {
    (void)self, (void)size;
    return E_NOTIMPL;
}

static HRESULT CopyTo(struct CStream* self, void* to, ULargeInteger count, ULargeInteger* read,
                      ULargeInteger* written) {
    (void)self, (void)to, (void)count, (void)read, (void)written;
    return E_NOTIMPL;
}

static HRESULT Commit(struct CStream* self, DWORD flags) {
    (void)self, (void)flags;
    return S_OK;
}

static HRESULT Revert(struct CStream* self) {
    (void)self;
    return E_NOTIMPL;
}

static HRESULT LockRegion(struct CStream* self, ULargeInteger offset, ULargeInteger count, DWORD type) {
    (void)self, (void)offset, (void)count, (void)type;
    return E_NOTIMPL;
}

static HRESULT Stat(struct CStream* self, StatRecord* record, DWORD flags) {
    (void)flags;
    if (record == NULL) return E_POINTER;
    memset(record, 0, sizeof *record);
    record->type = 2; /* a stream */
    record->size.QuadPart = self->length;
    return S_OK;
}

static HRESULT Clone(struct CStream* self, struct CStream** out) {
    (void)self;
    if (out != NULL) *out = NULL;
    return E_NOTIMPL;
}

static const CStreamVtbl kVtbl = {QueryInterface, AddRef,     Release,    Read, Write, Seek,  SetSize,
                                  CopyTo,         Commit,     Revert,     LockRegion, LockRegion, Stat, Clone};

void* CHostStreamCreate(const char* text, size_t length) {
    struct CStream* stream = (struct CStream*)calloc(1, sizeof *stream);
    if (stream == NULL) return NULL;
    stream->text = (char*)malloc(length ? length : 1);
    if (stream->text == NULL) {
        free(stream);
        return NULL;
    }
    memcpy(stream->text, text, length);
    stream->lpVtbl = &kVtbl;
    stream->references = 1;
    stream->length = length;
    return stream;
}

unsigned CHostStreamReferences(void* stream) { return ((struct CStream*)stream)->references; }

unsigned CHostStreamReads(void* stream) { return ((struct CStream*)stream)->reads; }

void CHostStreamRelease(void* stream) {
    struct CStream* self = (struct CStream*)stream;
    self->lpVtbl->Release(self);
}
