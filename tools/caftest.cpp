// caftest FILE: writes a small test CAF file.
#include <caf/CafUtils.h>

#include "tool_options.h"

int main(int argc, char** argv)
{
    const caftools::ToolInfo tool = {
        "caftest",
        "FILE",
        "Writes a small CAF file with two objects and one sample to FILE.\n"
        "Exit status: 0 on success, 1 on failure.",
        1,
        1,
        1};
    return caftools::runFileTool(tool, argc, argv, caftest);
}
