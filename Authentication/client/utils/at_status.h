// Status values shared by the foundation of the authentication library.
#pragma once

#define AT_OK                     0
#define AT_E_UNSUPPORTED          0x6001
#define AT_E_INVALID_ARG          0x6002
#define AT_E_NO_MEMORY            0x6003
#define AT_E_NOT_OWNER            0x600a
#define AT_E_ONLY_BROKER          0x6014
#define AT_E_NOT_FOUND            0x6016
#define AT_E_CANNOT_OPEN          0x601c
#define AT_E_CANNOT_MKDIR         0x6020
#define AT_E_NOT_INITIALIZED      0x6026
#define AT_E_CIPHER               0x603f
#define AT_E_NOT_SUPERUSER        0x6041
#define AT_E_ALREADY_REGISTERED   0x6057
#define AT_E_PERMISSION           0x6059
#define AT_E_CHMOD                0x605a
#define AT_E_BUFFER_SMALL         0x6061
#define AT_E_NO_SPACE             0x6069
#define AT_E_CLOSE                0x606a
#define AT_E_STAT                 0x606b
#define AT_E_UNRESOLVED           0x606c
#define AT_E_NAME_TOO_LONG        0x606e
#define AT_E_READ                 0x606f
#define AT_E_RWLOCK               0x607b
#define AT_E_RENAME               0x607c
#define AT_E_SIZE                 0x607d
#define AT_E_LOCK_BUSY            0x6302
#define AT_E_LOCK_FAILED          0x6303
#define AT_E_LOCK_NOT_OWNER       0x6304
#define AT_E_NO_USER              0x8002
