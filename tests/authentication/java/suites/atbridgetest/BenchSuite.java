package atbridgetest;

import zelk.joq.sdk.at.comm.struct.AtDomainInfo;
import zelk.joq.sdk.at.comm.struct.AtUserInfo;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Timings from Java for the binding benchmark; one "name ns_per_call" line
// each, compared by the benchmark script with the same calls from C.
final class BenchSuite {
    private BenchSuite() {}

    static void report(String name, long nanos, long calls) {
        System.out.printf("java %s %.1f%n", name, (double) nanos / calls);
    }

    static void run(String what) throws Exception {
        long h = Authenticator.atInit(null);
        int sink = 0;
        for (int i = 0; i < 200000; i++)
            sink += Authenticator.atGetSecurityLevel(h);
        long n = 2000000;
        long t0 = System.nanoTime();
        for (long i = 0; i < n; i++)
            sink += Authenticator.atGetSecurityLevel(h);
        report("atGetSecurityLevel", System.nanoTime() - t0, n);

        AtUserInfo user = new AtUserInfo(new AtDomainInfo("sales", "tul"), "alice", null);
        for (int i = 0; i < 20; i++)
            sink += Authenticator.atGetCredentials(h, user, null, 1).length;
        int rounds = 200;
        t0 = System.nanoTime();
        for (int i = 0; i < rounds; i++)
            sink += Authenticator.atGetCredentials(h, user, null, 1).length;
        report("atGetCredentials_1000", System.nanoTime() - t0, rounds);
        System.out.println("sink " + sink);
        Authenticator.atTerminate(h);
    }
}
