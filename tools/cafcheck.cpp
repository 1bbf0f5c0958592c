// cafcheck [--json] FILE...: verifies CAF files completely.
#include <caf/CafUtils.h>

#include "tool_options.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    const caftools::ToolInfo tool = {
        "cafcheck",
        "[--json] FILE...",
        "Verifies every chunk, table, sample and object of each CAF file and prints\n"
        "\"FILE: ok\" or each problem with the offset of the chunk where it lies.\n"
        "  --json  print one JSON document instead of text (see docs/json.md)\n"
        "Progress of files over 100 MB shows on standard error when it is a terminal.\n"
        "Exit status: 0 when all files are good, 1 when one is damaged, 2 when one cannot\n"
        "be read or the arguments are wrong.",
        1,
        -1,
        2};
    // --json is taken out of argv before handleArguments counts the operands, so it may stand
    // anywhere among the files. If nothing but "--json" was given, the operand count drops to zero
    // and the usage error returns 2.
    const bool json = caftools::takeOption(argc, argv, "--json");
    const int status = caftools::handleArguments(tool, argc, argv);
    if (status >= 0)
        return status;
    // The file names start at argv[1] once the option is gone. Progress is asked for only when
    // isatty reports standard error as a terminal.
    return cafcheck(argv + 1, argc - 1, json, isatty(STDERR_FILENO) == 1);
}
