#pragma once

// Argument handling shared by the small command-line mains: --help and --version, and the usage
// line on a wrong argument count.
#include <cstdio>
#include <cstring>

#ifndef CAF_VERSION_STRING
#define CAF_VERSION_STRING "unknown"
#endif

namespace caftools {

struct ToolInfo {
    const char* name;  ///< program name as installed
    const char* operands;  ///< operand synopsis, e.g. "FILE"
    const char* summary;  ///< what the program does and how it exits
    int minOperands;
    int maxOperands;  ///< -1: no upper limit
    int troubleStatus;  ///< exit status for a usage error
};

inline void printUsage(const ToolInfo& tool, FILE* stream)
{
    std::fprintf(stream, "Usage: %s %s\n       %s --help | --version\n", tool.name, tool.operands,
                 tool.name);
}

/// Removes every argument equal to `option` from argv (before the standard options and the
/// operands are looked at) and tells whether there was one.
inline bool takeOption(int& argc, char** argv, const char* option)
{
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return found;
}

/// Handles --help, --version and a wrong operand count. Returns the exit status when the
/// program is done, -1 when it should go on with its operands.
inline int handleArguments(const ToolInfo& tool, int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        printUsage(tool, stdout);
        std::printf("%s\n", tool.summary);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (libTolmCaf) %s\n", tool.name, CAF_VERSION_STRING);
        return 0;
    }
    const int operands = argc - 1;
    if (operands < tool.minOperands || (tool.maxOperands >= 0 && operands > tool.maxOperands)) {
        printUsage(tool, stderr);
        return tool.troubleStatus;
    }
    return -1;
}

/// The whole main of a program over one FILE: the standard options, then `utility` on the file;
/// exit status 0 when it returned 0, 1 otherwise.
inline int runFileTool(const ToolInfo& tool, int argc, char** argv, int (*utility)(const char*))
{
    const int status = handleArguments(tool, argc, argv);
    if (status >= 0)
        return status;
    return utility(argv[1]) == 0 ? 0 : 1;
}

}  // namespace caftools
