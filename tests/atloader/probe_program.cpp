// A small program linked with the loader, as zebd and the command-line
// programs are; it calls a few stubs so that they are linked in.
#include <stdio.h>

#include "zelkat_api.h"

int main()
{
    zelkat_handle_t h = nullptr;
    int rc = zelkAtInit(nullptr, &h);
    int mode = 0;
    if (rc == 0) {
        zelkAtGetFipsMode(h, &mode);
        zelkAtTerminate(h);
    }
    printf("%d\n", rc);
    return 0;
}
