package atbridgetest;

// Natives of the test support library: what Java cannot do by itself.
final class Support {
    static {
        System.loadLibrary("atbridge_test_support");
    }

    private Support() {}

    // Maps the range [lo, hi) inaccessible so that no library lands there.
    static native boolean occupy(long lo, long hi);

    static native boolean setNonBlocking(int fd);
}
