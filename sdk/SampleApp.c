/* A sample application of the ZODezazo kit (zodezazo_app.h): the side that
 * writes what the upload component drains. It seals the installation's
 * settings when there are none yet, adds each payload file as one bundle,
 * then reads the status flags the server left, acts on the application's
 * ones and clears them.
 *
 *   SampleApp BASE-FOLDER RECEIVER-KEY.der SECRETS PAYLOAD-FILE...
 *
 * RECEIVER-KEY.der: the server's public key, DER SubjectPublicKeyInfo.
 * SECRETS: 40 bytes: the user's identifier (8 bytes, most significant
 * first), the user's secret (16) and initialisation vector (16). A real
 * application makes these once per user and keeps them only sealed.
 * The key material comes from ZODEZAZO_KEY_MATERIAL, or filekeys.bin beside
 * the kit's library.
 *
 * Build (Linux):   cc SampleApp.c $(pkg-config --cflags --libs zodezazo-app)
 * Build (Windows): x86_64-w64-mingw32-gcc -static-libgcc SampleApp.c -I include -L lib/x64 -lZODezazoApp
 *
 * Exits 0 when every call succeeded, 1 when one failed, 2 on bad arguments.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zodezazo_app.h"

/* The kit refuses larger bundles anyway; this bounds what is read. */
#define MAX_PAYLOAD 65536

static int report(const char* what, zodezazo_result result) {
    if (result == ZODEZAZO_OK) return 0;
    fprintf(stderr, "SampleApp: %s: %s\n", what, zodezazo_result_message(result));
    return 1;
}

/* Reads at most capacity bytes of the file at path; -1 when it cannot be
 * read or is longer. */
static long read_file(const char* path, unsigned char* buffer, size_t capacity) {
    FILE* file = fopen(path, "rb");
    size_t length;
    int more;
    if (file == NULL) return -1;
    length = fread(buffer, 1, capacity, file);
    more = fgetc(file) != EOF;
    if (ferror(file) || more) length = (size_t)-1;
    fclose(file);
    return length == (size_t)-1 ? -1 : (long)length;
}

static int seal_settings(const char* base, const char* key_path, const char* secrets_path) {
    static zodezazo_settings settings;
    unsigned char secrets[40];
    long key_length;
    int i;
    zodezazo_result result;

    result = zodezazo_settings_open(base, &settings);
    if (result == ZODEZAZO_OK) {
        printf("settings present: user %016llx, slots of %u bytes\n", (unsigned long long)settings.user_id,
               (unsigned)settings.bundle_size);
        return 0;
    }
    if (result != ZODEZAZO_E_NOT_FOUND) return report("opening the settings", result);

    memset(&settings, 0, sizeof settings);
    if (read_file(secrets_path, secrets, sizeof secrets) != (long)sizeof secrets) {
        fprintf(stderr, "SampleApp: %s does not hold the 40 bytes of the user's secrets\n", secrets_path);
        return 1;
    }
    key_length = read_file(key_path, settings.tk_secret, sizeof settings.tk_secret);
    if (key_length <= 0) {
        fprintf(stderr, "SampleApp: cannot read the server's key from %s\n", key_path);
        return 1;
    }
    for (i = 0; i < 8; ++i) settings.user_id = (settings.user_id << 8) | secrets[i];
    memcpy(settings.user_secret, secrets + 8, ZODEZAZO_USER_SECRET_SIZE);
    memcpy(settings.user_init_vector, secrets + 24, ZODEZAZO_USER_INIT_VECTOR_SIZE);
    memset(secrets, 0, sizeof secrets);
    settings.tk_secret_length = (uint32_t)key_length;
    settings.tk_secret_gen = 7;
    settings.bundle_size = 1024;
    settings.log_size_max = 1048576;
    result = zodezazo_settings_seal(base, &settings);
    memset(&settings, 0, sizeof settings);
    if (report("sealing the settings", result) != 0) return 1;
    printf("settings sealed\n");
    return 0;
}

/* What the application does about each of its flags, then clears it. */
static int act_on_status(zodezazo_log* log) {
    static const struct {
        uint32_t flag;
        const char* action;
    } actions[] = {
        {ZODEZAZO_STATUS_DEACTIVATE, "deactivate: tracking stops"},
        {ZODEZAZO_STATUS_SUSPEND, "suspend: tracking pauses"},
        {ZODEZAZO_STATUS_SEND_ENVIRONMENT, "send environment: an environment bundle goes next"},
    };
    uint32_t flags = 0;
    uint32_t done = 0;
    size_t i;
    if (report("reading the status flags", zodezazo_log_read_status(log, &flags)) != 0) return 1;
    printf("status flags 0x%x%s\n", (unsigned)flags,
           (flags & ZODEZAZO_STATUS_KEY_PENDING) != 0 ? " (key block pending)" : "");
    for (i = 0; i < sizeof actions / sizeof actions[0]; ++i) {
        if ((flags & actions[i].flag) == 0) continue;
        printf("%s\n", actions[i].action);
        done |= actions[i].flag;
    }
    if (done == 0) return 0;
    return report("clearing the status flags", zodezazo_log_clear_status(log, done));
}

int main(int argc, char** argv) {
    static unsigned char payload[MAX_PAYLOAD];
    zodezazo_log* log = NULL;
    int failed = 0;
    int i;

    if (argc < 4) {
        fprintf(stderr, "usage: SampleApp BASE-FOLDER RECEIVER-KEY.der SECRETS PAYLOAD-FILE...\n");
        return 2;
    }
    if (seal_settings(argv[1], argv[2], argv[3]) != 0) return 1;
    if (report("opening the log", zodezazo_log_open(argv[1], &log)) != 0) return 1;

    for (i = 4; i < argc && !failed; ++i) {
        uint32_t number = 0;
        const long length = read_file(argv[i], payload, sizeof payload);
        if (length < 0) {
            fprintf(stderr, "SampleApp: cannot read %s\n", argv[i]);
            failed = 1;
            break;
        }
        failed = report(argv[i], zodezazo_log_add_bundle(log, payload, (uint32_t)length, NULL, &number));
        if (!failed) printf("bundle %u: %s, %ld bytes\n", (unsigned)number, argv[i], length);
    }
    if (!failed) failed = act_on_status(log);
    zodezazo_log_close(log);
    return failed ? 1 : 0;
}
