// The library's declarations of the administration exports and the
// loader's list must agree: a mismatch does not compile.
#include <gtest/gtest.h>

#include "brokeradmin_api.h"
#include "../../../src/lib/atloader/zelkat_api.h"

TEST(BrokerAdminApi, ExportsMatchTheFunctionList) {
    EXPECT_NE(nullptr, reinterpret_cast<void*>(&zelkAtGetPDRs));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(&zelkAtGetCredFileName));
}
