// Runs load periods through a JNI library that carries the loader, as the
// Java binding does, and prints "ok" or what went wrong.
public class AtLoaderFixture {
    private static native String runPeriods(int periods);

    public static void main(String[] args) {
        System.loadLibrary("atloader_jni_fixture");
        System.out.println(runPeriods(Integer.parseInt(args[0])));
    }
}
