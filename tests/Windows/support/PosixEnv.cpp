// setenv and unsetenv over the C runtime's _putenv_s, which also updates the
// process environment that GetEnvironmentVariableA and child processes see.

#include "PosixEnv.h"

#include <stdlib.h>

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (!name || !name[0] || !value) return -1;
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

extern "C" int unsetenv(const char* name) {
    if (!name || !name[0]) return -1;
    // An empty value removes the variable.
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
