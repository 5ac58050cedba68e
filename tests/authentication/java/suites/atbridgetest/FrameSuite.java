package atbridgetest;

import java.net.Socket;

import zelk.joq.sdk.at.comm.struct.AtAuthInfo;
import zelk.joq.sdk.at.comm.struct.AtReadFlags;
import zelk.joq.sdk.at.comm.struct.AtWriteFlags;
import zelk.joq.sdk.at.lib.core.Authenticator;

// What the binding decides before any library call: refused handles and
// arguments, the exception, the values that need no library.
final class FrameSuite {
    private static final int INVALID = 24578;
    private static final String INVALID_TEXT = "Invalid Arg Error";
    private static final long TOP_BIT = 0x8000000000001230L;

    private FrameSuite() {}

    static void run() throws Exception {
        Check.throwsAt(INVALID, INVALID_TEXT, "atTerminate(0)", () -> Authenticator.atTerminate(0));
        Check.throwsAt(INVALID, INVALID_TEXT, "atTerminate of a never-given handle with the top bit set",
                       () -> Authenticator.atTerminate(TOP_BIT));
        Check.eq(0, Check.returns("zelkAtFree(0)", () -> Authenticator.zelkAtFree(0)), "zelkAtFree(0)");
        Check.eq(INVALID, Check.returns("zelkAtFree of a never-given block", () -> Authenticator.zelkAtFree(TOP_BIT)),
                 "zelkAtFree of a never-given block");
        Check.eq(INVALID, Check.returns("atAddTrust", () -> Authenticator.atAddTrust(0, "x")), "atAddTrust");
        Check.eq(104, Check.returns("atGetEConnReset", () -> Authenticator.atGetEConnReset()), "atGetEConnReset");
        Check.eq(null, Check.returns("atAuthenticateEx(0, ...)",
                                     () -> Authenticator.atAuthenticateEx(0, new AtAuthInfo(null, null, null), 0)),
                 "atAuthenticateEx with handle 0");
        Check.eq(0, Check.returns("atDataPending of an unknown connection", () -> Authenticator.atDataPending(777)),
                 "atDataPending of an unknown connection");
        Check.eq(INVALID, Check.returns("atSessionFreeCacheHandle", () -> Authenticator.atSessionFreeCacheHandle(0, 5)),
                 "atSessionFreeCacheHandle without a handle");
        Check.unbound("the other package's setter", () -> zelk.lib.core.Authenticator.zelkAtSetIsUsingSystemDefaultTrustDir(0, 1));
        Check.unbound("atGetClockSkewTolerance", () -> Authenticator.atGetClockSkewTolerance(0));
        Check.unbound("atFindPluginInfo", () -> Authenticator.atFindPluginInfo(0, "x"));

        // Argument checks that come before the handle.
        Check.throwsAt(INVALID, INVALID_TEXT, "atWebCredentialVerify null text",
                       () -> Authenticator.atWebCredentialVerify(0, null, "x"));
        Check.throwsAt(INVALID, INVALID_TEXT, "atExtractCredentialInfo null credential",
                       () -> Authenticator.atExtractCredentialInfo(0, null));
        Check.throwsAt(INVALID, INVALID_TEXT, "atRemoveTrust null broker", () -> Authenticator.atRemoveTrust(0, null, null));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSetAuthBrokerAttribs null", () -> Authenticator.atSetAuthBrokerAttribs(0, null));
        Check.throwsAt(INVALID, INVALID_TEXT, "atGetPDAttributes index 3", () -> Authenticator.atGetPDAttributes(0, 3));
        Check.throwsAt(INVALID, INVALID_TEXT, "atCreatePDDomain index -1",
                       () -> Authenticator.atCreatePDDomain(0, -1, "d", null));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSetPluginExpiry without infos", () -> Authenticator.atSetPluginExpiry(0, 0, 4, 1));
        Check.throwsAt(INVALID, INVALID_TEXT, "atCreatePDPrincipal null password",
                       () -> Authenticator.atCreatePDPrincipal(0, "n", null, null));
        Check.throwsAt(INVALID, INVALID_TEXT, "atChangePassword null", () -> Authenticator.atChangePassword(0, null, "a", "a"));

        // Connection natives: lengths, sizes and unknown connections.
        AtWriteFlags wf = new AtWriteFlags();
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnWriteEx null data", () -> Authenticator.atSecConnWriteEx(5, null, 1, wf));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnWriteEx length 0",
                       () -> Authenticator.atSecConnWriteEx(5, new byte[4], 0, wf));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnWrite length beyond the array",
                       () -> Authenticator.atSecConnWrite(5, new byte[4], 8));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnWriteEx unknown connection",
                       () -> Authenticator.atSecConnWriteEx(5, new byte[4], 4, wf));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnReadEx size 0",
                       () -> Authenticator.atSecConnReadEx(5, 0, 0, new AtReadFlags()));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnRead unknown connection", () -> Authenticator.atSecConnRead(777, 10));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnCloseEx unknown connection", () -> Authenticator.atSecConnCloseEx(777, 0));
        Check.throwsAt(INVALID, INVALID_TEXT, "atSecConnClose unknown connection", () -> Authenticator.atSecConnClose(TOP_BIT));
        Check.eq(0, wf.m_readRetryFlag + wf.m_writeRetryFlag, "refused writes set no retry flag");

        // Descriptors of things that are not connected sockets.
        Check.throwsAt(INVALID, INVALID_TEXT, "getFileDescriptor of a plain object",
                       () -> Authenticator.getFileDescriptor(new Object()));
        Check.throwsAt(INVALID, INVALID_TEXT, "getFileDescriptor(null)", () -> Authenticator.getFileDescriptor(null));
        Check.throwsAt(INVALID, INVALID_TEXT, "getFileDescriptor of an unconnected socket",
                       () -> Authenticator.getFileDescriptor(new Socket()));
    }
}
