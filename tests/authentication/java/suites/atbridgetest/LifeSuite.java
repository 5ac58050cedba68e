package atbridgetest;

import zelk.joq.sdk.at.comm.struct.AtLogAttribute;
import zelk.joq.sdk.at.comm.struct.AtProfile;
import zelk.joq.sdk.at.comm.struct.AtSessionCacheParams;
import zelk.joq.sdk.at.comm.struct.AtVersion;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Client handles of the real library: counting per atInit, refusal of
// stale handles, and natives whose library functions are present.
final class LifeSuite {
    private static final int INVALID = 24578;

    private LifeSuite() {}

    static void run(String dataDir) throws Exception {
        long h1 = (Long) Check.returns("atInit(null)", () -> Authenticator.atInit(null));
        long h2 = (Long) Check.returns("atInit(6.1)", () -> Authenticator.atInit(new AtVersion(6, 1)));
        long h3 = (Long) Check.returns("atInitEx", () -> Authenticator.atInitEx(null, new AtProfile(null, dataDir, null, null)));
        Check.isTrue(h1 != 0 && h2 != 0 && h3 != 0, "atInit gives handles");

        // Each atInit counts: the handle stays usable until its last atTerminate.
        Check.eq(0L, Check.returns("first atTerminate", () -> Authenticator.atTerminate(h1)), "first atTerminate");
        Check.eq(0, Check.returns("atSessionCacheRemove after one atTerminate",
                                  () -> Authenticator.atSessionCacheRemove(h2, null, 0)),
                 "the shared handle is still usable");
        Check.eq(0L, Check.returns("second atTerminate", () -> Authenticator.atTerminate(h2)), "second atTerminate");
        Check.eq(0L, Check.returns("atTerminate of the profile handle", () -> Authenticator.atTerminate(h3)), "third");

        long h = (Long) Check.returns("atInit again", () -> Authenticator.atInit(null));
        Check.isTrue(h != 0, "a new handle");

        // Converters that give no record: -1 "Operation Failed".
        Check.throwsAt(-1, "Operation Failed", "atSessionCacheInit with a null object",
                       () -> Authenticator.atSessionCacheInit(h, null, 1));
        Check.throwsAt(-1, "Operation Failed", "atSetLogAttribs whose second attribute has type 5",
                       () -> Authenticator.atSetLogAttribs(h, new AtLogAttribute[] {
                           new AtLogAttribute("LogLevel", 1, 2, 0, null), new AtLogAttribute("X", 5, 0, 0, null),
                           new AtLogAttribute("MaxLogFiles", 1, 3, 0, null)}));
        Check.marker("MARK after-unknown-type");
        Check.eq(0, Check.returns("atSessionCacheInit in the configuration",
                                  () -> Authenticator.atSessionCacheInit(h, new AtSessionCacheParams("jc", 100, 1, false), 0)),
                 "a session cache in the configuration");
        Check.eq(0, Check.returns("atSetLogAttribs LogLevel",
                                  () -> Authenticator.atSetLogAttribs(h, new AtLogAttribute[] {
                                      new AtLogAttribute("LogLevel", 1, 2, 0, null)})),
                 "atSetLogAttribs with a valid level");
        Check.eq(0, Check.returns("atSessionCacheRemove", () -> Authenticator.atSessionCacheRemove(h, null, 0)),
                 "removing an unconfigured cache");
        Check.eq(0, Check.returns("atSessionCacheInit for the process",
                                  () -> Authenticator.atSessionCacheInit(h, new AtSessionCacheParams("jc", 100, 1, true), 1)),
                 "a process-only session cache");
        Check.eq(0L, Check.returns("atConnectionLibraryInit", () -> Authenticator.atConnectionLibraryInit()), "conn init");
        Check.eq(0L, Check.returns("atConnLibraryShutdown", () -> Authenticator.atConnLibraryShutdown(0)), "conn shutdown");
        // Not a broker profile: the library's status and its text.
        Check.throwsAt(24649, "tulatd error code - If profile is not a broker file this error happens",
                       "atGetRootBrokerTag on a client profile", () -> Authenticator.atGetRootBrokerTag(h));

        // Threads that take and drop the same handle while it is held here:
        // each atInit counts once, so the handle outlives them all.
        Thread[] threads = new Thread[8];
        int[] failures = new int[1];
        for (int t = 0; t < threads.length; t++) {
            threads[t] = new Thread(() -> {
                for (int i = 0; i < 200; i++) {
                    try {
                        long mine = Authenticator.atInit(null);
                        Authenticator.atSessionCacheRemove(mine, null, 0);
                        Authenticator.atTerminate(mine);
                    } catch (Throwable e) {
                        synchronized (failures) {
                            failures[0]++;
                        }
                    }
                }
            });
            threads[t].start();
        }
        for (Thread t : threads)
            t.join();
        Check.eq(0, failures[0], "concurrent atInit/atTerminate pairs");
        Check.eq(0, Check.returns("the held handle after the threads", () -> Authenticator.atSessionCacheRemove(h, null, 0)),
                 "the held handle is still valid");

        Check.eq(0L, Check.returns("atTerminate", () -> Authenticator.atTerminate(h)), "last atTerminate");

        // A stale handle is refused by every native that takes one.
        Check.Call[] stale = {
            () -> Authenticator.atTerminate(h),
            () -> Authenticator.atGetSecurityLevel(h),
            () -> Authenticator.atSetSecurityLevel(h, 1),
            () -> Authenticator.atGetMyCredentials(h),
            () -> Authenticator.atGetTrustedRootCredentials(h),
            () -> Authenticator.atGetStoreDetails(h),
            () -> Authenticator.atSessionCacheRemove(h, null, 0),
            () -> Authenticator.atGetRootBrokerTag(h),
            () -> Authenticator.atGetPDRs(h),
            () -> Authenticator.atGetPluginInfosHandle(h),
            () -> Authenticator.atGetDomainDiscoveryInterval(h),
            () -> Authenticator.atGetFullyQualifiedHostName(h),
            () -> Authenticator.atDeleteExpiredCredentialsFromStore(h),
            () -> Authenticator.atSecConnConnectEx(h, 5, null, 0, null, null),
        };
        for (int i = 0; i < stale.length; i++)
            Check.throwsAt(INVALID, "Invalid Arg Error", "stale handle, call " + i, stale[i]);
    }
}
