// Status values of the credential manager, its stores and the certificate
// routines, beside the foundation's (at_status.h).
#pragma once

#include "at_status.h"

#define CM_E_NOT_SUPPORTED     0x6001   // 24577
#define CM_E_SIGNER_EXPIRED    0x600a   // 24586 (also: file owned by another user)
#define CM_E_HASH_MISMATCH     0x600c   // 24588
#define CM_E_NO_STORE_DIR      0x600e   // 24590
#define CM_E_BAD_KEY           0x600f   // 24591
#define CM_E_LAST_BROKER       0x6014   // 24596
#define CM_E_NOT_FOUND         0x6016   // 24598
#define CM_E_DELETE            0x601b   // 24603
#define CM_E_KEYGEN            0x601d   // 24605
#define CM_E_PUBKEY            0x601e   // 24606
#define CM_E_PRIVKEY           0x601f   // 24607
#define CM_E_CERT              0x6025   // 24613
#define CM_E_NO_STORE          0x6026   // 24614
#define CM_E_NO_PLUGIN         0x602e   // 24622
#define CM_E_CERT_FIELD        0x6062   // 24674
#define CM_E_WRITE             0x6068   // 24680
#define CM_E_STAT              0x606b   // 24683
#define CM_E_KEYFILE           0x606f   // 24687
#define CM_E_RENAME            0x607c   // 24700
#define CM_E_OID               0x6306   // 25350
#define CM_E_RANDOM            0x700f   // 28687
