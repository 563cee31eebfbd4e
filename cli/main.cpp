// The marovel command.
#include "cli/app/command_line.h"

int main(int argc, char** argv)
{
    return marovel::app::RunCommandLine(argc, argv);
}
