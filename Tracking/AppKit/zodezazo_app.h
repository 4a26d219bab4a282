/* The application's side of ZODezazo: writing the event log that the upload
 * component drains, reading the instructions the server left in it, and
 * sealing the settings document the component reads. A plain C interface,
 * the same on Linux (libZODezazoApp.so.1) and Windows (ZODezazoApp.dll, x86
 * and x64).
 *
 * An installation is named by its base folder, the folder whose path the
 * host hands the component, in the system's narrow encoding (the ANSI code
 * page on Windows, UTF-8 on Linux). Below it:
 *   components/PlacementConfiguration/NFDFeature.dat  GUIDON=0 or 1 (1 when absent)
 *   components/ek/events_v1.log                       the log, GUIDON=1
 *   components/ek/events.log                          the log, GUIDON=0
 *   components/ek/set.xml                             the sealed settings document
 * The kit finds them by the same rule as the component. It never creates
 * folders: components/ek must exist.
 *
 * The settings document is sealed with the deployment's file key material:
 * the file named by the environment variable ZODEZAZO_KEY_MATERIAL, else
 * "filekeys.bin" beside this library, 434 bytes, the same file the component
 * uses. It is read afresh at each call and never kept.
 *
 * Every function but zodezazo_result_message returns a zodezazo_result. A
 * call that fails for bad input (a null pointer, an oversize payload, a path
 * that names no regular file, a log of another format) changes nothing: no
 * file is created, written or removed.
 *
 * Threads and processes: one zodezazo_log may be used from several threads
 * at once (each call holds the handle's own lock); it is closed once no call
 * on it runs any more. Processes, and the
 * component in the host, meet on the log's cross-process lock; a call that
 * cannot have it within 2 seconds returns ZODEZAZO_E_LOCKED (ZODEZAZO_E_IO
 * when there is no lock to be had at all).
 */
#ifndef ZODEZAZO_APP_H
#define ZODEZAZO_APP_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZODEZAZO_APP_CALL __cdecl
#if defined(ZODEZAZO_APP_BUILDING)
#define ZODEZAZO_APP_EXPORT
#else
#define ZODEZAZO_APP_EXPORT __declspec(dllimport)
#endif
#else
#define ZODEZAZO_APP_CALL
#define ZODEZAZO_APP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zodezazo_result {
    ZODEZAZO_OK = 0,
    ZODEZAZO_E_INVALID_ARGUMENT = 1, /* a null pointer, a flag or value out of range */
    ZODEZAZO_E_NOT_FOUND = 2,        /* the folder, log or settings document does not exist */
    ZODEZAZO_E_NOT_REGULAR_FILE = 3, /* something else stands at the file's name, or it cannot be opened */
    ZODEZAZO_E_BAD_FORMAT = 4,       /* the file is not a log or settings document of this installation */
    ZODEZAZO_E_TOO_LARGE = 5,        /* the bundle does not fit the log's slot, or a text its buffer */
    ZODEZAZO_E_LOCKED = 6,           /* the log's lock could not be had within 2 seconds */
    ZODEZAZO_E_IO = 7,               /* reading or writing the file failed */
    ZODEZAZO_E_NO_KEY_MATERIAL = 8,  /* no usable key material file */
    ZODEZAZO_E_CRYPTO = 9,           /* the cipher failed, or the document does not decrypt with the key */
    ZODEZAZO_E_OUT_OF_MEMORY = 10,
    ZODEZAZO_E_FULL = 11             /* the log has given out its last bundle number */
} zodezazo_result;

/* One line of English, without a line break, for any value (unknown codes
 * included). Never null; the text is static. */
ZODEZAZO_APP_EXPORT const char* ZODEZAZO_APP_CALL zodezazo_result_message(zodezazo_result result);

/* ---- The event log ---------------------------------------------------- */

/* The status flags the server set in the log's header. */
#define ZODEZAZO_STATUS_KEY_PENDING 0x1u      /* the component still owes the server the key block */
#define ZODEZAZO_STATUS_DEACTIVATE 0x2u       /* stop tracking */
#define ZODEZAZO_STATUS_SUSPEND 0x4u          /* pause tracking */
#define ZODEZAZO_STATUS_SEND_ENVIRONMENT 0x8u /* send the environment bundle */
/* The flags that are the application's to clear once it has acted on them. */
#define ZODEZAZO_STATUS_APPLICATION_FLAGS \
    (ZODEZAZO_STATUS_DEACTIVATE | ZODEZAZO_STATUS_SUSPEND | ZODEZAZO_STATUS_SEND_ENVIRONMENT)

#define ZODEZAZO_RECORD_ID_SIZE 32

typedef struct zodezazo_log zodezazo_log;

/* Opens the log of the installation at base_folder (with or without a
 * trailing separator). Reads the feature file for the GUID mode; creates
 * nothing: a missing log is created, from the settings document's geometry,
 * by the first bundle added. Fails with ZODEZAZO_E_NOT_FOUND when
 * components/ek does not exist, ZODEZAZO_E_NOT_REGULAR_FILE when something
 * other than a file stands at the log's name, ZODEZAZO_E_BAD_FORMAT when the
 * file there is not a log of the feature file's GUID mode. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_open(const char* base_folder, zodezazo_log** log);

/* Closes the handle (null is refused). */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_close(zodezazo_log* log);

/* Copies the log's full path, with its terminator, into path (capacity
 * bytes); ZODEZAZO_E_TOO_LARGE when it does not fit. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_path(const zodezazo_log* log, char* path,
                                                                       size_t capacity);

/* The log's GUID mode: 1 (bundles carry a record identifier) or 0. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_guid_mode(const zodezazo_log* log,
                                                                            int* guid_mode);

/* Adds one bundle of length bytes, in the first free slot or over the oldest
 * bundle when the log is full; creates the log first when it is missing.
 * record_id: ZODEZAZO_RECORD_ID_SIZE bytes for GUID mode 1 (null: 32 "F"
 * characters), ignored in GUID mode 0. bundle_number receives the bundle's
 * number (never 0). ZODEZAZO_E_TOO_LARGE when the bundle with its slot
 * prefix (40 bytes in GUID mode 1, 8 in mode 0) does not fit the log's
 * slot. payload may be null only when length is 0. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_add_bundle(zodezazo_log* log, const void* payload,
                                                                             uint32_t length,
                                                                             const unsigned char* record_id,
                                                                             uint32_t* bundle_number);

/* Durable adds for this handle (durable nonzero) or not (0, the default):
 * with them, zodezazo_log_add_bundle has the bundle's slot reach stable
 * storage before the index entry that names it, and the entry before the
 * call returns (fdatasync on Linux, FlushFileBuffers on Windows); over the
 * oldest bundle of a full log, that bundle's entry is freed on the disk
 * before its slot is rewritten. That costs two flushes of the file per add
 * (three over the oldest bundle): 190 to 450 us per add on an ext4 disk of
 * our test machine, against 9 to 10 us without; nothing on tmpfs.
 *
 * What a power loss (or a system crash) leaves, as the component then reads
 * the log:
 *   - durable: every add that returned ZODEZAZO_OK is still in the log and
 *     is delivered; nothing is ever delivered under a number that was not
 *     completely added (an add cut short is absent, never half there);
 *   - not durable: the system may write the slot and the index entry back
 *     in any order, so added bundles may be lost, including ones whose add
 *     returned. Whatever is delivered is still under a number that was
 *     added, or nothing: an index entry whose slot does not record its
 *     number is freed. But the format cannot tell a slot that records the
 *     right number and lost part of its payload from a whole one, so such a
 *     bundle can be delivered damaged (the new one, or in a full log the
 *     oldest, whose slot was being rewritten); only the durable add rules
 *     that out. docs/event-log.md says how often it happened in a replay of
 *     every crash state of one add. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_set_durable(zodezazo_log* log, int durable);

/* The status flags word as the log holds it now (ZODEZAZO_STATUS_*). */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_read_status(zodezazo_log* log, uint32_t* flags);

/* Clears the named flags in the log, keeping every other bit as the log
 * holds it at that moment. Only ZODEZAZO_STATUS_APPLICATION_FLAGS may be
 * named: the key block is the component's business, so any other bit gives
 * ZODEZAZO_E_INVALID_ARGUMENT. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_log_clear_status(zodezazo_log* log, uint32_t flags);

/* ---- The settings document -------------------------------------------- */

#define ZODEZAZO_USER_SECRET_SIZE 16
#define ZODEZAZO_USER_INIT_VECTOR_SIZE 16
#define ZODEZAZO_TK_SECRET_CAPACITY 2048

/* The seven values of the settings document. */
typedef struct zodezazo_settings {
    uint64_t user_id;          /* the user's identifier */
    uint32_t bundle_size;      /* the log's slot size in bytes, 1 to 65535 */
    uint32_t log_size_max;     /* the log's size limit; log_size_max / bundle_size slots, 1 to 16375 */
    unsigned char user_secret[ZODEZAZO_USER_SECRET_SIZE];
    unsigned char user_init_vector[ZODEZAZO_USER_INIT_VECTOR_SIZE];
    uint32_t tk_secret_length; /* bytes of tk_secret in use */
    unsigned char tk_secret[ZODEZAZO_TK_SECRET_CAPACITY]; /* the server's public key, DER SubjectPublicKeyInfo */
    int32_t tk_secret_gen;     /* the generation of that key */
} zodezazo_settings;

/* Seals the document of the seven values into components/ek/set.xml below
 * base_folder, replacing what is there. ZODEZAZO_E_INVALID_ARGUMENT for a
 * geometry the log format cannot hold or a tk_secret_length above the
 * capacity. The old file is removed and the new one written at its name:
 * a component that reads the document at that moment finds none it can use
 * and reads it again when it next needs it. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_settings_seal(const char* base_folder,
                                                                            const zodezazo_settings* settings);

/* Opens components/ek/set.xml below base_folder into settings, read as the
 * component reads it. ZODEZAZO_E_CRYPTO when it does not decrypt with the
 * key material, ZODEZAZO_E_BAD_FORMAT when it decrypts to no settings
 * document or one that lacks a value; settings is written only on success. */
ZODEZAZO_APP_EXPORT zodezazo_result ZODEZAZO_APP_CALL zodezazo_settings_open(const char* base_folder,
                                                                            zodezazo_settings* settings);

#ifdef __cplusplus
}
#endif

#endif /* ZODEZAZO_APP_H */
