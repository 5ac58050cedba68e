// zeblog: debug tags and operator messages of the local daemon's log.
#include "ZebLog.h"

#include "CommandLayer.h"
#include "TAQFile.h"

int main(int argc, char** argv)
{
    cmdname = TAQCLIBasename(argv[0]);
    initialization(cmdname);
    l10nconversion(nullptr, argc, argv);
    return zeblog_process_args(argc, argv, nullptr, 0);
}
