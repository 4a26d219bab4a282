#pragma once
// The POSIX environment calls on Windows, for the shared test helpers that
// are written against them.

#ifdef __cplusplus
extern "C" {
#endif

int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);

#ifdef __cplusplus
}
#endif
