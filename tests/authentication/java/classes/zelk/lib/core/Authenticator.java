package zelk.lib.core;

// The natives of the binding, as the tests call them.
public class Authenticator {
    static {
        System.loadLibrary("atbridge");
    }

    public static native int zelkAtSetIsUsingSystemDefaultTrustDir(long a0, int a1);
    public static native int zelkAtGetIsUsingSystemDefaultTrustDir(long a0);
}
