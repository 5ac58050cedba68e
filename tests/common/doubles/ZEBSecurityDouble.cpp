// Access-list writer stand-in: records the rewrite and answers as told.
#include "Doubles.h"
#include "ZEBSecurity.h"

bool ZEBSecurity::gen_new_acl()
{
    zebdouble::rec().calls.push_back({"gen_new_acl", "", ""});
    return zebdouble::rec().acl_written;
}
