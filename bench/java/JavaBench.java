import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.Semaphore;

import zelk.joq.sdk.at.comm.struct.AtConnectionInfo;
import zelk.joq.sdk.at.comm.struct.AtDomainInfo;
import zelk.joq.sdk.at.comm.struct.AtProfile;
import zelk.joq.sdk.at.comm.struct.AtReadFlags;
import zelk.joq.sdk.at.comm.struct.AtWriteFlags;
import zelk.joq.sdk.at.comm.struct.AtUserInfo;
import zelk.joq.sdk.at.lib.core.Authenticator;

// The Java side of the binding benchmark: loops of native calls that the
// benchmark program times from C, next to the same calls made from C.
public final class JavaBench {
    private JavaBench() {}

    public static long init() {
        return Authenticator.atInit(null);
    }

    public static int securityLevels(long h, int n) {
        int sum = 0;
        for (int i = 0; i < n; i++)
            sum += Authenticator.atGetSecurityLevel(h);
        return sum;
    }

    public static int credentials(long h, int n) {
        AtUserInfo user = new AtUserInfo(new AtDomainInfo("sales", "tul"), "alice", null);
        int sum = 0;
        for (int i = 0; i < n; i++)
            sum += Authenticator.atGetCredentials(h, user, null, 1).length;
        return sum;
    }

    private static long clientConn;
    private static long serverConn;

    // Handshake over the two ends of a non-blocking socket pair, with the
    // profiles and credentials the benchmark prepared in dir.
    public static int connect(String dir, int clientFd, int serverFd) throws Exception {
        String serverCred = new String(Files.readAllBytes(Paths.get(dir, "server.cred")), StandardCharsets.US_ASCII);
        String clientCred = new String(Files.readAllBytes(Paths.get(dir, "client.cred")), StandardCharsets.US_ASCII);
        long hs = Authenticator.atInitEx(null, new AtProfile(null, dir + "/server", null, null));
        long hc = Authenticator.atInitEx(null, new AtProfile(null, dir + "/client", null, null));
        AtConnectionInfo c = null, s = null;
        for (int i = 0; i < 1000 && !(c != null && c.isConnected() && s != null && s.isConnected()); i++) {
            if (c == null || !c.isConnected())
                c = Authenticator.atSecConnConnectEx(hc, clientFd, clientCred, 0, null, c);
            if (s == null || !s.isConnected())
                s = Authenticator.atSecConnAcceptEx(hs, serverFd, serverCred, 0, s);
        }
        clientConn = c.getConnectionHandle();
        serverConn = s.getConnectionHandle();
        return c.isConnected() && s.isConnected() ? 0 : 1;
    }

    // The writer runs in one thread for the whole run, as in the C
    // benchmark: each permit asks it for that many chunks more.
    private static final Semaphore requests = new Semaphore(0);
    private static volatile int requestedChunks;
    private static Thread writer;

    private static void writeChunks(int chunks) {
        final byte[] chunk = new byte[16384];
        final byte[] rest = new byte[16384];
        AtWriteFlags flags = new AtWriteFlags();
        for (int i = 0; i < chunks; i++) {
            int done = 0;
            while (done < chunk.length) {
                // The natives take no offset: the rest of a partial write is
                // moved to the front of a buffer kept for the purpose.
                byte[] data = chunk;
                if (done > 0) {
                    System.arraycopy(chunk, done, rest, 0, chunk.length - done);
                    data = rest;
                }
                int n = Authenticator.atSecConnWriteEx(clientConn, data, chunk.length - done, flags);
                if (n > 0)
                    done += n;
                else
                    Thread.onSpinWait();
            }
        }
    }

    // Moves chunks of 16 KiB from the writer thread to this reader thread.
    public static int transfer(long h, int chunks) throws Exception {
        if (writer == null) {
            writer = new Thread(() -> {
                for (;;) {
                    requests.acquireUninterruptibly();
                    writeChunks(requestedChunks);
                }
            });
            writer.setDaemon(true);
            writer.start();
        }
        requestedChunks = chunks;
        requests.release();
        long want = (long) chunks * 16384, got = 0;
        AtReadFlags flags = new AtReadFlags();
        while (got < want) {
            byte[] part = Authenticator.atSecConnReadEx(serverConn, 16384, 0, flags);
            if (part.length == 0)
                Thread.onSpinWait();
            got += part.length;
        }
        return (int) (got / 1024);
    }
}
