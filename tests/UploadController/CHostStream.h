/* A host's reply stream written in C: a struct whose first member points to
 * a table of functions in IStream's slot order, with no C++ type information
 * behind it, as every host not written in C++ makes its streams. */
#ifndef ZODEZAZO_TESTS_C_HOST_STREAM_H
#define ZODEZAZO_TESTS_C_HOST_STREAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A stream over a copy of text, holding one reference for the caller; null
 * when there is no memory. */
void* CHostStreamCreate(const char* text, size_t length);
/* Its reference count, and how many Read calls it has answered. */
unsigned CHostStreamReferences(void* stream);
unsigned CHostStreamReads(void* stream);
/* Gives up the caller's reference through the stream's own Release. */
void CHostStreamRelease(void* stream);

#ifdef __cplusplus
}
#endif

#endif
