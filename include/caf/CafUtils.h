#pragma once

// Command-style utilities over whole CAF files. Each prints its errors on the standard error
// stream and returns -1 when the file cannot be handled.
#include <caf/CafExport.h>

/// Prints a summary of the file (version, metadata, objects, attributes) on standard output.
/// Returns 0 on success, -1 when the file cannot be loaded.
CAF_API int cafinfo(const char* path);

/// Dumps every chunk of the file as indented text on standard output.
/// Returns 0 on success, -1 on a malformed file.
CAF_API int caf2txt(const char* path);

/// Compares the text dumps of two files with the system's diff program, passing the words of
/// diffOptions as separate arguments (no shell). Returns 0 when the dumps are equal, -1 when a
/// file cannot be dumped, otherwise what diff's wait status gives.
CAF_API int cafdiff(const char* path1, const char* path2, const char* diffOptions);

/// Writes a small test file to path. Returns 0 on success, -1 on failure.
CAF_API int caftest(const char* path);
