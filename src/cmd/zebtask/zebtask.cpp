// zebtask: the tasks of business-service starts and stops.
#include "CommandLayer.h"
#include "TAQFile.h"
#include "ZebTask.h"

int main(int argc, char** argv)
{
    cmdname = TAQCLIBasename(argv[0]);
    initialization(cmdname);
    l10nconversion(nullptr, argc, argv);
    return zebtask_process_args(argc, argv, nullptr, 0);
}
