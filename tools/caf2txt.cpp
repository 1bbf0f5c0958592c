// caf2txt FILE: dumps every chunk of a CAF file as text.
#include <caf/CafUtils.h>

#include "tool_options.h"

int main(int argc, char** argv)
{
    const caftools::ToolInfo tool = {
        "caf2txt",
        "FILE",
        "Writes every chunk of a CAF file as one line of text, indented by nesting depth.\n"
        "Exit status: 0 on success, 1 when the file is malformed or cannot be read.",
        1,
        1,
        1};
    return caftools::runFileTool(tool, argc, argv, caf2txt);
}
