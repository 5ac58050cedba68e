// zebsvc: the operators' command for business services.
#include "CommandLayer.h"
#include "TAQFile.h"
#include "ZebSvc.h"

int main(int argc, char** argv)
{
    cmdname = TAQCLIBasename(argv[0]);
    initialization(cmdname);
    l10nconversion(nullptr, argc, argv);
    // Only the lowest bit: a reply's other bits (unreachable tiers) are not failures of the command.
    return zebsvc_process_args(argc, argv, nullptr, 0) & 1;
}
