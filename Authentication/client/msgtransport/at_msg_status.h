// Statuses and the error-queue library number of the broker packets and
// their transports.
#pragma once

#define AT_ERRLIB_MSGTRANSPORT 7

#define AT_MSG_E_INVALID_ARG   0x6002
#define AT_MSG_E_NO_MEMORY     0x6003
#define AT_MSG_E_CONNECT       0x6006
#define AT_MSG_E_CERT_VERIFY   0x6007
#define AT_MSG_E_BAD_STATE     0x6026
#define AT_MSG_E_RECV          0x605e
