// Status codes of every function of the authentication library: 0 is
// success, every other value names one failure and is compared for equality.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Signed, which matters for ZELKAT_ERR_FAILED: as -1 it sorts below the other codes, and the text
// table is ordered on that. With an unsigned type it would become the largest value and the binary
// search would no longer fit the table.
typedef int zelkat_error_t;

// Has no row in the text table, so zelkat_status_text gives "" for it, the same answer as for an
// unknown code. An empty text therefore doesn't prove success; compare the status itself.
#define ZELKAT_SUCCESS 0
// From here to ZELKAT_ERR_NOPEERROOT each code has a text of its own. A code added within this run
// needs a table row at the matching place if users are to see a message for it.
#define ZELKAT_ERR_NOTSUPPORTED       0x6001
#define ZELKAT_ERR_INVALIDARG         0x6002
#define ZELKAT_ERR_NOMEM              0x6003
#define ZELKAT_ERR_LOADVERIFY         0x6004
#define ZELKAT_ERR_CONNECT            0x6006
#define ZELKAT_ERR_CERTVERIFY         0x6007
#define ZELKAT_ERR_DOMAINTYPE         0x6008
#define ZELKAT_ERR_BROKER             0x6009
#define ZELKAT_ERR_CREDENTIAL         0x600a
#define ZELKAT_ERR_AUTHFAILED         0x600b
#define ZELKAT_ERR_ROOTHASH           0x600c
#define ZELKAT_ERR_LOCALCONFIG        0x600e
#define ZELKAT_ERR_KEYPAIR            0x600f
#define ZELKAT_ERR_PDR                0x6011
#define ZELKAT_ERR_LISTPDRDOMAINS     0x6012
#define ZELKAT_ERR_LISTPDRPRPLS       0x6013
#define ZELKAT_ERR_METHOD             0x6014
#define ZELKAT_ERR_PDPASSWORD         0x6015
// Separate from the narrower ZELKAT_ERR_NOPRPL, ZELKAT_ERR_NOENTITY and ZELKAT_ERR_NODOMAIN, which
// also report something missing. As codes are compared for equality, a caller that treats them
// alike has to test each one.
#define ZELKAT_ERR_NOTFOUND           0x6016
#define ZELKAT_ERR_HOSTNAME           0x6017
#define ZELKAT_ERR_SETPRPLATTR        0x601a
#define ZELKAT_ERR_DELETEFILE         0x601b
#define ZELKAT_ERR_OPENFILE           0x601c
#define ZELKAT_ERR_GENKEYPAIR         0x601d
#define ZELKAT_ERR_PUBLICKEY          0x601e
#define ZELKAT_ERR_PRIVATEKEY         0x601f
#define ZELKAT_ERR_MKDIR              0x6020
#define ZELKAT_ERR_DOMAINEXISTS       0x6023
#define ZELKAT_ERR_PRPLEXISTS         0x6024
// Its text covers certificate errors in general, yet ZELKAT_ERR_CERTVERIFY and ZELKAT_ERR_GETCERT
// are different values, and a test for this one does not catch them.
#define ZELKAT_ERR_CERT               0x6025
#define ZELKAT_ERR_STATE              0x6026
#define ZELKAT_ERR_LISTFILES          0x6027
#define ZELKAT_ERR_NOPRPL             0x6029
#define ZELKAT_ERR_NAMESHORT          0x602a
#define ZELKAT_ERR_PASSWORDSHORT      0x602b
#define ZELKAT_ERR_SENDPUBKEY         0x602c
#define ZELKAT_ERR_GETCERT            0x602d
#define ZELKAT_ERR_PLUGIN             0x602e
#define ZELKAT_ERR_RENEWAL            0x602f
#define ZELKAT_ERR_WEBCREDVERIFY      0x6033
#define ZELKAT_ERR_NOPROXY            0x6034
#define ZELKAT_ERR_LOADCONFIG         0x6035
#define ZELKAT_ERR_INITLOCALCONFIG    0x6036
#define ZELKAT_ERR_REGISTRY           0x6038
#define ZELKAT_ERR_PDRUNAVAILABLE     0x6039
#define ZELKAT_ERR_RESPONSE           0x603a
#define ZELKAT_ERR_NOENTITY           0x603b
// Close in wording to ZELKAT_ERR_NOTSUPERUSER (0x6041) but a different value, so a check for
// missing superuser rights has to name both.
#define ZELKAT_ERR_SUPERUSER          0x603c
#define ZELKAT_ERR_CIPHER             0x603f
#define ZELKAT_ERR_BASE64             0x6040
#define ZELKAT_ERR_NOTSUPERUSER       0x6041
#define ZELKAT_ERR_BROKERMODE         0x6048
#define ZELKAT_ERR_NOTBROKERPROFILE   0x6049
#define ZELKAT_ERR_AUTHORITY          0x604e
// By its text this marks the end of an enumeration, and ZELKAT_ERR_MOREDATA says that entries
// remain. A loop over results should test for these two before it treats a nonzero status as a
// breakdown.
#define ZELKAT_ERR_NOMOREDATA         0x604f
#define ZELKAT_ERR_MOREDATA           0x6050
#define ZELKAT_ERR_NODOMAIN           0x6051
#define ZELKAT_ERR_ADDDOMAIN          0x6052
#define ZELKAT_ERR_ADDPRPL            0x6053
#define ZELKAT_ERR_DELDOMAIN          0x6054
#define ZELKAT_ERR_DELPRPL            0x6055
#define ZELKAT_ERR_NOPEERROOT         0x6056
// This code and the next two have no text. ZELKAT_ERR_SYSCALL, which follows them, is the last
// code in numeric order that has one.
#define ZELKAT_ERR_EXISTS             0x6057
#define ZELKAT_ERR_PACKAGE            0x6058
#define ZELKAT_ERR_ACCESS             0x6059
#define ZELKAT_ERR_SYSCALL            0x605a
// From here on the positive codes have no row in the text table, so a caller that shows messages
// should print the number as well.
#define ZELKAT_ERR_CLOCKSKEW          0x605b
#define ZELKAT_ERR_CONFIGWRITE        0x605c
#define ZELKAT_ERR_RECEIVE            0x605e
#define ZELKAT_ERR_SEEDKEY            0x6060
#define ZELKAT_ERR_BUFFER             0x6061
#define ZELKAT_ERR_NOTATCREDENTIAL    0x6062
#define ZELKAT_ERR_RENEWBROKER        0x6063
#define ZELKAT_ERR_BROKERREPLY        0x6064
#define ZELKAT_ERR_EXPIRED            0x6065
#define ZELKAT_ERR_PARSE              0x6066
#define ZELKAT_ERR_WRITEFILE          0x6068
#define ZELKAT_ERR_NOSPACE            0x6069
#define ZELKAT_ERR_CLOSE              0x606a
#define ZELKAT_ERR_STAT               0x606b
#define ZELKAT_ERR_ADDRESS            0x606c
#define ZELKAT_ERR_SSLINIT            0x606d
#define ZELKAT_ERR_OPENDIR            0x606e
#define ZELKAT_ERR_IO                 0x606f
#define ZELKAT_ERR_CONFIG             0x6076
#define ZELKAT_ERR_UUID               0x6077
#define ZELKAT_ERR_REFRESHPARAMS      0x6078
#define ZELKAT_ERR_SESSIONREAD        0x6079
#define ZELKAT_ERR_EXDATA             0x607a
#define ZELKAT_ERR_RWLOCK             0x607b
#define ZELKAT_ERR_RENAME             0x607c
#define ZELKAT_ERR_SHORTREAD          0x607d
#define ZELKAT_ERR_CACHELOCK          0x607e
#define ZELKAT_ERR_SESSIONEXPIRED     0x607f
#define ZELKAT_ERR_CONTINUE           0x6080
// The values jump from 0x6080 to 0x6302, and there are more gaps further down. Codes can't serve
// as array indexes or be walked as one continuous range.
#define ZELKAT_ERR_LOCKBUSY           0x6302
#define ZELKAT_ERR_LOCK               0x6303
#define ZELKAT_ERR_LOCKOWNER          0x6304
#define ZELKAT_ERR_X509STORE          0x6305
#define ZELKAT_ERR_OID                0x6306
#define ZELKAT_ERR_SSL                0x7002
#define ZELKAT_ERR_RETRY              0x7003
#define ZELKAT_ERR_PEERVERIFY         0x7004
#define ZELKAT_ERR_PEERCLOSED         0x7005
#define ZELKAT_ERR_CONNBROKEN         0x7006
#define ZELKAT_ERR_CONNOBJ            0x7009
#define ZELKAT_ERR_CONNEXDATA         0x700a
#define ZELKAT_ERR_SSLCTX             0x700c
#define ZELKAT_ERR_SOCKET             0x700e
#define ZELKAT_ERR_TICKETKEYS         0x700f
#define ZELKAT_ERR_WANTREAD           0x7011
#define ZELKAT_ERR_WANTWRITE          0x7012
#define ZELKAT_ERR_MORESESSIONS       0x7103
#define ZELKAT_ERR_SESSIONFILE        0x7104
#define ZELKAT_ERR_NOCACHE            0x7105
#define ZELKAT_ERR_DIGESTCTX          0x7201
#define ZELKAT_ERR_DIGESTSIZE         0x7202
#define ZELKAT_ERR_INTEGRITY          0x7203
#define ZELKAT_ERR_WRITEPACKET        0x7205
#define ZELKAT_ERR_READSTATE          0x7206
#define ZELKAT_ERR_RECORD             0x7207
#define ZELKAT_ERR_BADFD              0x7208
#define ZELKAT_ERR_CONNINFOXML        0x7209
#define ZELKAT_ERR_ENCRCTX            0x720a
#define ZELKAT_ERR_CIPHERMISMATCH     0x720b
#define ZELKAT_ERR_SSLVERSION         0x720c
#define ZELKAT_ERR_MIDRECORD          0x720d
#define ZELKAT_ERR_PROFILEDIR         0x8002
// Defined last but first in the text table, because -1 is below the positive codes. The
// parentheses keep the minus sign bound to the 1 wherever the macro is expanded in an expression.
#define ZELKAT_ERR_FAILED             (-1)

// The text shown to users for a status: "" for a code without a text of its
// own and for a value the library does not produce.
const char* zelkat_status_text(zelkat_error_t status);

#ifdef __cplusplus
}
#endif
