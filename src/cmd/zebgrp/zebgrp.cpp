// zebgrp: cluster service groups, their dependencies and states.
#include "CommandLayer.h"
#include "TAQFile.h"
#include "ZebGrp.h"

int main(int argc, char** argv)
{
    cmdname = TAQCLIBasename(argv[0]);
    initialization(cmdname);
    l10nconversion(nullptr, argc, argv);
    return zebgrp_process_args(argc, argv, nullptr, 0);
}
