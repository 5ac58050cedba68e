package atbridgetest;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Random;

import zelk.joq.sdk.at.comm.struct.AtConnectionInfo;
import zelk.joq.sdk.at.comm.struct.AtProfile;
import zelk.joq.sdk.at.comm.struct.AtReadFlags;
import zelk.joq.sdk.at.comm.struct.AtWriteFlags;
import zelk.joq.sdk.at.exception.ZELKAtException;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Secure connections of the real library over Java's own non-blocking
// loopback sockets: descriptors, handshakes, data, a reset peer, closes.
final class ConnectionSuite {
    private static final int INVALID = 24578;

    private ConnectionSuite() {}

    // The inode of the loopback TCP connection with these local and remote ports.
    static String inodeOf(Socket s) throws Exception {
        String local = String.format(":%04X", s.getLocalPort()), remote = String.format(":%04X", s.getPort());
        for (String table : new String[] {"/proc/net/tcp", "/proc/net/tcp6"})
            for (String line : Files.readAllLines(Paths.get(table))) {
                String[] f = line.trim().split("\\s+");
                if (f.length > 9 && f[1].endsWith(local) && f[2].endsWith(remote))
                    return f[9];
            }
        return null;
    }

    static String linkOfFd(int fd) throws Exception {
        return Files.readSymbolicLink(Paths.get("/proc/self/fd/" + fd)).toString();
    }

    static final class Pair {
        Socket client;
        Socket accepted;
        int clientFd;
        int acceptedFd;
    }

    static Pair connectedPair(ServerSocket server) throws Exception {
        Pair p = new Pair();
        p.client = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort());
        p.accepted = server.accept();
        p.clientFd = Authenticator.getFileDescriptor(p.client);
        p.acceptedFd = Authenticator.getFileDescriptor(p.accepted);
        Check.isTrue(Support.setNonBlocking(p.clientFd) && Support.setNonBlocking(p.acceptedFd), "non-blocking sockets");
        return p;
    }

    static void run(String dir) throws Exception {
        String serverCred = new String(Files.readAllBytes(Paths.get(dir, "server.cred")), StandardCharsets.US_ASCII);
        String clientCred = new String(Files.readAllBytes(Paths.get(dir, "client.cred")), StandardCharsets.US_ASCII);
        long hs = Authenticator.atInitEx(null, new AtProfile(null, dir + "/server", null, null));
        long hc = Authenticator.atInitEx(null, new AtProfile(null, dir + "/client", null, null));
        ServerSocket server = new ServerSocket(0, 5, InetAddress.getLoopbackAddress());

        // Descriptors of a connected and an accepted socket are the ones /proc shows.
        Pair p = connectedPair(server);
        Check.eq("socket:[" + inodeOf(p.client) + "]", linkOfFd(p.clientFd), "client descriptor");
        Check.eq("socket:[" + inodeOf(p.accepted) + "]", linkOfFd(p.acceptedFd), "accepted descriptor");
        Check.isTrue(p.clientFd != p.acceptedFd, "two descriptors");

        // Handshake steps alternate in one thread; retries come as flags.
        AtConnectionInfo ci = null, si = null;
        boolean sawRetry = false;
        for (int i = 0; i < 500 && !(ci != null && ci.connected && si != null && si.connected); i++) {
            if (ci == null || !ci.connected) {
                try {
                    ci = Authenticator.atSecConnConnectEx(hc, p.clientFd, clientCred, 0, null, ci);
                } catch (ZELKAtException e) {
                    Check.fail("client handshake step " + i + ": " + e.code);
                    throw e;
                }
                if (ci.m_readRetryFlag || ci.m_writeRetryFlag) {
                    sawRetry = true;
                    Check.isTrue(!ci.connected, "a retry comes with connected false");
                    ci.m_readRetryFlag = ci.m_writeRetryFlag = false;
                }
            }
            if (si == null || !si.connected) {
                si = Authenticator.atSecConnAcceptEx(hs, p.acceptedFd, serverCred, 0, si);
                si.m_readRetryFlag = si.m_writeRetryFlag = false;
            }
            Thread.sleep(1);
        }
        Check.isTrue(sawRetry, "the client handshake asked to be called again");
        Check.isTrue(ci.connected && si.connected, "both sides connected");
        Check.isTrue(ci.getPeerCredential() != null && ci.getPeerCredential().contains("BEGIN CERTIFICATE"),
                     "the client has the server's credential");
        long ch = ci.getConnectionHandle(), sh = si.getConnectionHandle();

        // Nothing to read yet: an empty array and the read retry flag.
        AtReadFlags rf = new AtReadFlags();
        byte[] none = Authenticator.atSecConnReadEx(ch, 100, 0, rf);
        Check.eq(0, none.length, "empty read");
        Check.eq(1, rf.readRetryFlag, "read retry flag");
        // The flag's field is looked up once per class: an object of another
        // class with a field of that name gets its own field set, and a
        // class without it still ends in the lookup's error.
        OtherReadFlags other = new OtherReadFlags();
        Check.eq(0, Authenticator.atSecConnReadEx(ch, 100, 0, other).length, "empty read, another flag class");
        Check.eq(1, other.readRetryFlag, "another class's read retry flag");
        Check.eq(7, other.before, "the field before it untouched");
        rf.readRetryFlag = 0;
        Authenticator.atSecConnReadEx(ch, 100, 0, rf);
        Check.eq(1, rf.readRetryFlag, "read retry flag after another class");
        try {
            Authenticator.atSecConnReadEx(ch, 100, 0, new Object());
            Check.fail("a flag object without the field");
        } catch (NoSuchFieldError e) {
            // expected: the JVM's own error stays pending
        }

        // 16 KiB from the client to the server.
        byte[] data = new byte[16384];
        new Random(7).nextBytes(data);
        int sent = 0;
        byte[] got = new byte[0];
        for (int i = 0; i < 2000 && got.length < data.length; i++) {
            if (sent < data.length) {
                byte[] rest = Arrays.copyOfRange(data, sent, data.length);
                sent += Math.max(0, Authenticator.atSecConnWriteEx(ch, rest, rest.length, new AtWriteFlags()));
            }
            byte[] part = Authenticator.atSecConnReadEx(sh, 8192, 0, new AtReadFlags());
            byte[] joined = Arrays.copyOf(got, got.length + part.length);
            System.arraycopy(part, 0, joined, got.length, part.length);
            got = joined;
            if (part.length == 0)
                Thread.sleep(1);
        }
        Check.isTrue(Arrays.equals(data, got), "16 KiB arrive unchanged (" + got.length + " bytes)");
        Check.throwsAt(INVALID, null, "length beyond the array",
                       () -> Authenticator.atSecConnWriteEx(ch, new byte[8], 9, new AtWriteFlags()));
        Check.eq(0, Authenticator.atDataPending(ch), "nothing buffered");

        // The peer resets the connection: the plain read throws 104.
        p.accepted.setSoLinger(true, 0);
        p.accepted.close();
        Check.eq(0, Check.returns("server close", () -> Authenticator.atSecConnCloseEx(sh, 1)), "server side freed");
        int code = 0;
        for (int i = 0; i < 200 && code == 0; i++) {
            try {
                byte[] r = Authenticator.atSecConnRead(ch, 100);
                if (r.length == 0)
                    Thread.sleep(5);
                else
                    Check.fail("data after the reset");
            } catch (ZELKAtException e) {
                code = e.code;
            }
        }
        Check.eq(Authenticator.atGetEConnReset(), code, "a reset peer gives the connection-reset code");

        try {
            Authenticator.atSecConnCloseEx(ch, 1);
        } catch (ZELKAtException e) {
            Check.isTrue(e.code == 28674, "closing a reset connection: " + e.code);
        }
        Check.throwsAt(INVALID, null, "a second close", () -> Authenticator.atSecConnCloseEx(ch, 1));
        Check.throwsAt(INVALID, null, "read on a closed connection", () -> Authenticator.atSecConnReadEx(ch, 10, 0, rf));
        Check.throwsAt(INVALID, null, "a stale handle in a connection object",
                       () -> Authenticator.atSecConnConnectEx(hc, p.clientFd, clientCred, 0, null, new AtConnectionInfo(ch, null, false)));
        p.client.close();
        Check.throwsAt(INVALID, null, "getFileDescriptor of a closed socket", () -> Authenticator.getFileDescriptor(p.client));

        // The plain natives: a handshake without a client handle fails on a
        // socket that is no SSL peer; data and closes on an Ex connection.
        Pair q = connectedPair(server);
        AtConnectionInfo given = new AtConnectionInfo(0, null, false);
        q.accepted.close();
        Check.throwsAt(-1, "Operation Failed", "plain connect to a closed peer",
                       () -> Authenticator.atSecConnConnect(q.clientFd, null, 1, given));
        Check.eq(0L, given.getConnectionHandle(), "a failed handshake leaves handle 0");
        q.client.close();

        Pair e = connectedPair(server);
        AtConnectionInfo ec = null, es = null;
        for (int i = 0; i < 500 && !(ec != null && ec.connected && es != null && es.connected); i++) {
            if (ec == null || !ec.connected)
                ec = Authenticator.atSecConnConnectEx(hc, e.clientFd, clientCred, 0, null, ec);
            if (es == null || !es.connected)
                es = Authenticator.atSecConnAcceptEx(hs, e.acceptedFd, serverCred, 0, es);
            Thread.sleep(1);
        }
        Check.isTrue(ec.connected && es.connected, "second connection");
        long a = ec.getConnectionHandle(), b = es.getConnectionHandle();
        byte[] hello = "hello".getBytes(StandardCharsets.US_ASCII);
        Check.eq(5, Authenticator.atSecConnWrite(a, hello, 5), "plain write");
        byte[] in = new byte[0];
        for (int i = 0; i < 500 && in.length == 0; i++) {
            in = Authenticator.atSecConnRead(b, 64);
            Thread.sleep(1);
        }
        Check.eq("hello", new String(in, StandardCharsets.US_ASCII), "plain read");
        Check.returns("unidirectional close", () -> Authenticator.atSecConnUnidirClose(b));
        Check.throwsAt(INVALID, null, "unidirectional close twice", () -> Authenticator.atSecConnUnidirClose(b));
        try {
            Authenticator.atSecConnClose(a);
        } catch (ZELKAtException x) {
            Check.isTrue(x.code == -1, "plain close after the peer's close: " + x.code);
        }
        e.client.close();
        e.accepted.close();
        server.close();
        Authenticator.atTerminate(hc);
        Authenticator.atTerminate(hs);
    }
}

// Retry flags of another class, with the read flag not the first field.
final class OtherReadFlags {
    public int before = 7;
    public int readRetryFlag;
}
