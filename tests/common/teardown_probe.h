#pragma once

// A shared library (a DLL on Windows) with a static object whose destructor
// runs in the library's teardown: at exit() on Linux, in DLL_PROCESS_DETACH
// on Windows, as Qt's static destructors do.
#ifdef _WIN32
#define TEARDOWN_PROBE_API __declspec(dllexport)
#else
#define TEARDOWN_PROBE_API __attribute__((visibility("default")))
#endif

// From now on the library's teardown creates the file `path`.
TEARDOWN_PROBE_API void armTeardownProbe(const char* path);
