#pragma once

// Command-style utilities over whole CAF files. Each prints its errors on the standard error
// stream as one line "<utility> at <source>:<line> Error <message>" and returns -1 when the file
// cannot be handled. They run on the caller's thread and keep no state between calls.
#include <caf/CafExport.h>

/// Prints a summary of the file (version, metadata, objects with their kind, matrix or topology
/// and vertex count, attributes with their values at the first sample) on standard output.
/// Returns 0 on success, -1 (and the error line) when the file cannot be loaded; the loader's
/// own message line comes first.
CAF_API int cafinfo(const char* path);

/// The same summary as one JSON document on standard output (format in docs/json.md): strings
/// valid UTF-8 whatever the file holds, floats in their shortest round-trip form, NaN and
/// infinities as null, every attribute value in full. Returns 0 on success; -1 when the file
/// cannot be loaded, with the loader's message and the error line on standard error and nothing
/// on standard output.
CAF_API int cafinfoJson(const char* path);

/// Checks each of the `count` files completely (Caf::checkCafFile) and prints the verdicts on
/// standard output: "PATH: ok", or one line "PATH: offset N: problem" per problem, or "PATH:
/// cannot be read: reason"; with `json` one JSON document instead (docs/json.md). With
/// `showProgress`, files over 100 MB show their progress on standard error while they are
/// checked. Returns 0 when every file is good, 1 when one is damaged, 2 when one cannot be read.
CAF_API int cafcheck(const char* const* paths, int count, bool json, bool showProgress);

/// Dumps every chunk of the file as one indented line of text on standard output, numbering
/// samples and objects. Returns 0 on success; -1 with an error line when the file is not a CAF
/// file, a leaf cannot be read, or the last sample holds another number of objects than the
/// file describes (the lines dumped so far stay). The stream's formatting is left as it was.
CAF_API int caf2txt(const char* path);

/// Compares flat text dumps of two files (date stamps left out) with the system's diff program
/// in text mode (-a, the dumps may hold NUL bytes), whose output appears on standard output. The dumps go to private temporary files in TMPDIR
/// (or /tmp) that are always removed; diff is run without a shell, each blank-separated word of
/// diffOptions (may be null) becoming one argument. Returns diff's raw wait status (0 when the
/// dumps are equal, exit code 1 when they differ, 127 when diff cannot be started), or -1 with
/// an error line when a file cannot be dumped or diff cannot be run.
CAF_API int cafdiff(const char* path1, const char* path2, const char* diffOptions);

/// Writes a small test file to path. Returns 0 on success, -1 on failure.
CAF_API int caftest(const char* path);
