// cafdiff FILE1 FILE2 [DIFF-OPTION...]: compares two CAF files with diff.
#include <caf/CafUtils.h>

#include "tool_options.h"

#include <string>
#include <sys/wait.h>

int main(int argc, char** argv)
{
    const caftools::ToolInfo tool = {
        "cafdiff",
        "FILE1 FILE2 [DIFF-OPTION...]",
        "Compares text dumps of two CAF files (date stamps left out) with diff, passing the\n"
        "options on to it; an option containing blanks is split at them.\n"
        "Exit status: 0 when equal, 1 when different, 2 on trouble.",
        2,
        -1,
        2};
    const int status = caftools::handleArguments(tool, argc, argv);
    if (status >= 0)
        return status;

    std::string options;
    // Operands after the two files are joined with single blanks, so "-u" and "-w" give "-u -w".
    // cafdiff then sees no boundary between arguments.
    for (int i = 3; i < argc; ++i) {
        if (!options.empty())
            options += ' ';
        options += argv[i];
    }
    const int result = cafdiff(argv[1], argv[2], options.c_str());
    // result is read as a wait status. A failed call, or a diff that did not exit normally, means
    // trouble, and any exit code above 1 is folded into 2.
    if (result == -1 || !WIFEXITED(result))
        return 2;
    const int code = WEXITSTATUS(result);
    return code <= 1 ? code : 2;
}
