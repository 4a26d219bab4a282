#pragma once
// ZODEZAZO_API marks a function that the component's shared library exports
// by its plain C name. The library is built with hidden visibility, so on
// Linux only what carries this mark is visible to its host; on Windows the
// module's .def file lists the exports and the mark gives C linkage only.

#ifdef _WIN32
#define ZODEZAZO_API extern "C"
#else
#define ZODEZAZO_API extern "C" __attribute__((visibility("default")))
#endif
