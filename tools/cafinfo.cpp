// cafinfo [--json] FILE: prints a summary of a CAF file.
#include <caf/CafUtils.h>

#include "tool_options.h"

int main(int argc, char** argv)
{
    const caftools::ToolInfo tool = {
        "cafinfo",
        "[--json] FILE",
        "Prints the version, metadata, objects and attributes of a CAF file.\n"
        "  --json  print one JSON document instead of text (see docs/json.md)\n"
        "Exit status: 0 on success, 1 when the file cannot be read.",
        1,
        1,
        1};
    // --json is removed before runFileTool checks for exactly one operand, and it selects
    // cafinfoJson instead of cafinfo. Either result becomes exit status 0 or 1.
    const bool json = caftools::takeOption(argc, argv, "--json");
    return caftools::runFileTool(tool, argc, argv, json ? cafinfoJson : cafinfo);
}
