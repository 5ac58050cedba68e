package uuid;

// The natives of the binding, as the tests call them.
public class UUIDManager {
    static {
        System.loadLibrary("uidbridge");
    }

    public static native long uuidInitializeNative(java.lang.String a0);
    public static native int uuidTerminateNative(long a0);
    public static native java.lang.String uuidGetOsUuidStrNative(long a0);
}
