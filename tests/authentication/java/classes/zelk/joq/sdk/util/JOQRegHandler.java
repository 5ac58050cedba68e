package zelk.joq.sdk.util;

// The natives of the binding, as the tests call them.
public class JOQRegHandler {
    public static String Registry = "DEFAULT";

    static {
        System.loadLibrary("atbridge");
    }

    public static native long openRegistry_Native();
    public native void closeRegistry_Native(long a0);
    public native long getKeyHandle_Native(long a0, long a1, java.lang.String a2);
    public native long createKey_Native(long a0, long a1, java.lang.String a2);
    public native void closeKey_Native(long a0, long a1);
    public native void deleteKey_Native(long a0, long a1, java.lang.String a2, boolean a3);
    public native void deleteValue_Native(long a0, long a1, java.lang.String a2);
    public native void setIntValue_Native(long a0, long a1, java.lang.String a2, int a3);
    public native void setStringValue_Native(long a0, long a1, java.lang.String a2, java.lang.String a3);
    public native int getIntValue_Native(long a0, long a1, java.lang.String a2);
    public native java.lang.String getStringValue_Native(long a0, long a1, java.lang.String a2);
}
