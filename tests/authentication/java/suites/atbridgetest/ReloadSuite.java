package atbridgetest;

import java.nio.file.Files;
import java.nio.file.Paths;

import zelk.joq.sdk.at.lib.core.Authenticator;

// Three load periods of the real library through the binding; between
// periods the old address range is taken, so each period maps a fresh copy.
final class ReloadSuite {
    private ReloadSuite() {}

    // {start, end} pairs of the client library's mappings, or null.
    static long[] clientRange() throws Exception {
        java.util.List<Long> spans = new java.util.ArrayList<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            if (!line.endsWith("/libzelkat_t.so"))
                continue;
            String[] span = line.substring(0, line.indexOf(' ')).split("-");
            spans.add(Long.parseUnsignedLong(span[0], 16));
            spans.add(Long.parseUnsignedLong(span[1], 16));
        }
        if (spans.isEmpty())
            return null;
        long[] out = new long[spans.size()];
        for (int i = 0; i < out.length; i++)
            out[i] = spans.get(i);
        return out;
    }

    static void run() throws Exception {
        long previous = 0;
        for (int period = 0; period < 3; period++) {
            String p = "period " + period + ": ";
            long h = (Long) Check.returns(p + "atInit", () -> Authenticator.atInit(null));
            long[] range = clientRange();
            Check.isTrue(range != null, p + "the library is mapped");
            if (range == null)
                return;
            Check.isTrue(range[range.length - 2] != previous, p + "a fresh copy");
            previous = range[range.length - 2];
            Check.eq(0, Check.returns(p + "a call", () -> Authenticator.atSessionCacheRemove(h, null, 0)), p + "a call");
            Check.eq(0L, Check.returns(p + "atTerminate", () -> Authenticator.atTerminate(h)), p + "atTerminate");
            Check.isTrue(clientRange() == null, p + "unmapped after the last atTerminate");
            Check.throwsAt(24578, null, p + "the old handle", () -> Authenticator.atSessionCacheRemove(h, null, 0));
            for (int i = 0; i < range.length; i += 2)
                Check.isTrue(Support.occupy(range[i], range[i + 1]), p + "the old range is taken");
        }
    }
}
