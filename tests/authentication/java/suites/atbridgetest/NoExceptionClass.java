package atbridgetest;

import zelk.joq.sdk.at.comm.struct.AtBrokerInfo;
import zelk.joq.sdk.at.comm.struct.AtTrustInfo;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Run with a class path that lacks ZELKAtException: a failing native leaves
// only the JVM's error for the failed lookup. Prints one line per call with
// the class of what was thrown; uses nothing that names the missing class.
public final class NoExceptionClass {
    private NoExceptionClass() {}

    static void show(String what, Runnable call) {
        try {
            call.run();
            System.out.println(what + ": nothing thrown");
        } catch (Throwable t) {
            System.out.println(what + ": " + t.getClass().getName());
        }
        System.out.flush();
    }

    public static void main(String[] args) {
        show("atTerminate", () -> Authenticator.atTerminate(0));
        long h = Authenticator.atInit(null);
        show("atSetupTrust", () -> Authenticator.atSetupTrust(h, new AtBrokerInfo("127.0.0.1", 1), 1,
                                                               new AtTrustInfo(0, null, 0)));
        System.out.println("DONE");
    }
}
