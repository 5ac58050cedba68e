// Port-exchange resolution of a broker record.
#pragma once

#include "at_string.h"
#include "credmgr.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Outputs are reset first: the host, the port-exchange port (0: a direct
// connection) and the service id. 0x6002 for missing outputs or manager.
int get_trel_info(zelkat_credmgr_t* cm, const zelkat_brokerinfo_t* broker, at_string_t* host, int* port,
                  at_string_t* service_id);

#ifdef __cplusplus
}
#endif
