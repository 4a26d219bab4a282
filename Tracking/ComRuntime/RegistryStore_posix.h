#pragma once
// Linux only. The registry's folder and the one file that holds its hive
// (ComRuntime/Registry.h): a look reads the hive without a lock; a change
// takes the lock file, reads, changes in memory and replaces the file
// atomically, so that a reader sees the hive before or after a change and
// never in between.

#include <functional>

#include "ComRuntime/RegistryHive_posix.h"

namespace ComRuntime::RegistryStore {

// Reads the hive (empty when there is none yet) and runs operation on it.
LONG Inspect(const std::function<LONG(RegistryHive::Hive&)>& operation);

// Runs operation on the hive under the lock file and writes the hive back
// when the operation succeeded and set changed.
LONG Change(const std::function<LONG(RegistryHive::Hive&, bool& changed)>& operation);

}  // namespace ComRuntime::RegistryStore
