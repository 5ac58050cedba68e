package atbridgetest;

import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

import zelk.joq.sdk.at.comm.struct.AtAuthInfo;
import zelk.joq.sdk.at.comm.struct.AtBrokerInfo;
import zelk.joq.sdk.at.comm.struct.AtCredential;
import zelk.joq.sdk.at.comm.struct.AtDomainInfo;
import zelk.joq.sdk.at.comm.struct.AtGroupDetails;
import zelk.joq.sdk.at.comm.struct.AtGroupInfo;
import zelk.joq.sdk.at.comm.struct.AtPrincipalDetails;
import zelk.joq.sdk.at.comm.struct.AtTrustInfo;
import zelk.joq.sdk.at.comm.struct.AtUserInfo;
import zelk.joq.sdk.at.exception.ZELKAtException;
import zelk.joq.sdk.at.lib.core.AtObject;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Trust, logon, credentials and validation through the real client library
// against the stand-in broker process; the runner checks the packets the
// broker received in its transcript.
final class BrokerSuite {
    private static Path state;

    private BrokerSuite() {}

    // One request on the stand-in's control socket; its answer line.
    static String control(String jsonLine) throws Exception {
        try (SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            ch.connect(UnixDomainSocketAddress.of(state.resolve("control.sock")));
            ch.write(ByteBuffer.wrap((jsonLine + "\n").getBytes(StandardCharsets.UTF_8)));
            ByteBuffer in = ByteBuffer.allocate(4096);
            while (ch.read(in) > 0 && in.get(in.position() - 1) != '\n') {
            }
            return new String(in.array(), 0, in.position(), StandardCharsets.UTF_8).trim();
        }
    }

    static String text(String name) throws Exception {
        return new String(Files.readAllBytes(state.resolve(name)), StandardCharsets.UTF_8);
    }

    static byte[] hexBytes(String hex) {
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; i++)
            out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        return out;
    }

    // The first certificate block of a chain.
    static String leaf(String chain) {
        String end = "-----END CERTIFICATE-----";
        int e = chain == null ? -1 : chain.indexOf(end);
        return e < 0 ? "" : chain.substring(0, e + end.length());
    }

    static AtUserInfo user(String name, String password) {
        return new AtUserInfo(new AtDomainInfo("dom", "unixpwd"), name, password);
    }

    static void run(String port, String stateDir, String uuid) throws Exception {
        state = Paths.get(stateDir);
        String rootPem = text("root.pem");
        String brokerPem = text("broker.pem");
        byte[] rootSha1 = hexBytes(text("root.sha1").trim());
        AtBrokerInfo broker = new AtBrokerInfo("127.0.0.1", Long.parseLong(port));
        long h = (Long) Check.returns("atInit", () -> Authenticator.atInit(null));

        // Trust: an unknown broker's PKI cannot be used before trust is set up.
        Check.throwsAt(24583, null, "logon before trust",
                       () -> Authenticator.atAuthenticate(h, user("alice", "p\"w"), broker));
        // A null broker or trust object reaches the library as NULL, which it refuses.
        ZELKAtException noTrust = Check.throwsAt(24578, null, "atSetupTrust without trust object",
                                                 () -> Authenticator.atSetupTrust(h, broker, 0, null));
        Check.eq(null, noTrust == null ? "no exception" : noTrust.detail, "no detail without a trust object");
        Check.throwsAt(24578, null, "atSetupTrust without broker",
                       () -> Authenticator.atSetupTrust(h, null, 0, new AtTrustInfo(0, null, 0)));
        // The caller's root hash decides: a wrong one hands root and broker
        // certificates to Java with the exception; the right one trusts.
        byte[] wrong = new byte[20];
        wrong[0] = 1;
        ZELKAtException refused = Check.throwsAt(24588, null, "atSetupTrust with a wrong hash",
                                                 () -> Authenticator.atSetupTrust(h, broker, 2, new AtTrustInfo(0, new byte[][] {wrong}, 1)));
        Check.eq(rootPem + brokerPem, refused == null ? null : refused.detail, "the detail: root PEM, then broker PEM");
        String[] none = (String[]) Check.returns("roots before", () -> Authenticator.atGetTrustedRootCredentials(h));
        Check.eq(0, none == null ? -1 : none.length, "nothing trusted after the refusal");
        Check.eq(null, Check.returns("atSetupTrust", () -> Authenticator.atSetupTrust(
                                         h, broker, 2, new AtTrustInfo(0, new byte[][] {wrong, rootSha1}, 2))),
                 "success gives null");
        String[] roots = (String[]) Check.returns("roots after", () -> Authenticator.atGetTrustedRootCredentials(h));
        Check.isTrue(roots != null && roots.length == 1 && roots[0].contains(leaf(rootPem)), "the root is trusted: "
                     + (roots == null ? null : Arrays.toString(roots)));
        String[] rootNames = (String[]) Check.returns("atGetRootBroker", () -> Authenticator.atGetRootBroker(h));
        Check.eq("[root@standin.test]", Arrays.toString(rootNames), "root broker names");

        // A challenge of the broker answered from Java through authCallBack.
        Check.isTrue(control("{\"cmd\":\"fault\",\"fault\":{\"on\":5,\"action\":\"challenge\",\"texts\":[\"n1\"]}}")
                         .startsWith("ok"), "challenge fault set");
        AtAuthInfo asked = new AtAuthInfo(user("alice", "p\"w"), broker, prompt -> "r1");
        String first = (String) Check.returns("atAuthenticateEx", () -> Authenticator.atAuthenticateEx(h, asked, 0));
        Check.isTrue(first != null && first.contains(leaf(brokerPem)), "a chain up to the broker: " + first);
        Check.eq("[n1]", asked.prompts.toString(), "the broker's challenge reached Java");
        control("{\"cmd\":\"mark\",\"label\":\"after-challenge\"}");

        // Password logon: a wrong password, then the right one.
        Check.throwsAt(24587, "Authentication Failed", "wrong password",
                       () -> Authenticator.atAuthenticate(h, user("alice", "bad"), broker));
        String cred = (String) Check.returns("atAuthenticate", () -> Authenticator.atAuthenticate(h, user("alice", "p\"w"), broker));
        Check.isTrue(cred != null && !leaf(cred).equals(leaf(first)), "a new leaf for the second logon");

        // Listed: one credential per user and broker, the latest.
        String[] listed = (String[]) Check.returns("atGetCredentials",
                                                   () -> Authenticator.atGetCredentials(h, user("alice", null), broker, 0));
        Check.eq(1, listed == null ? -1 : listed.length, "alice's credentials for this broker");
        if (listed != null && listed.length == 1)
            Check.eq(leaf(cred), leaf(listed[0]), "the stored credential is the last one");
        String[] any = (String[]) Check.returns("atGetCredentials any broker",
                                                () -> Authenticator.atGetCredentials(h, user("alice", null), null, 1));
        Check.eq(1, any == null ? -1 : any.length, "alice's credentials, any broker");

        // Extracted: the broker's leaf as the library reads it.
        AtObject info = (AtObject) Check.returns("atExtractCredentialInfo", () -> Authenticator.atExtractCredentialInfo(h, cred));
        AtCredential c = info == null ? null : (AtCredential) info.object;
        Check.isTrue(c != null, "an AtCredential in the AtObject");
        if (c != null) {
            Check.eq("alice", c.user.user, "credential user");
            Check.eq("dom", c.user.domain.name, "credential domain");
            Check.eq("unixpwd", c.user.domain.type, "credential domain type");
            Check.eq("[a, b]", Arrays.toString(c.groups), "credential groups");
            Check.eq(0, c.isRoot, "not a root credential");
            Check.eq(20, c.hash == null ? -1 : c.hash.length, "hash length");
        }
        Check.eq(uuid, Check.returns("atExtractIssuerUuid", () -> Authenticator.atExtractIssuerUuid(h, cred)), "issuer UUID");
        Check.eq(0, Check.returns("atIsAtCredential", () -> Authenticator.atIsAtCredential(h, cred)), "an authentication credential");

        // Renewed: the stored credential is replaced.
        String renewed = (String) Check.returns("atCredentialRenew", () -> Authenticator.atCredentialRenew(h, user("alice", null), broker));
        Check.isTrue(renewed != null && renewed.contains("-----BEGIN CERTIFICATE-----") && !leaf(renewed).equals(leaf(cred)),
                     "a renewed credential: " + renewed);
        String[] after = (String[]) Check.returns("after renewal",
                                                  () -> Authenticator.atGetCredentials(h, user("alice", null), broker, 0));
        Check.isTrue(after != null && after.length == 1 && leaf(after[0]).equals(leaf(renewed)), "the renewed one is stored");
        Check.eq(null, Check.returns("renew without credentials",
                                     () -> Authenticator.atCredentialRenew(h, user("bob", null), broker)), "no renewal for bob");

        // Validation of a principal and a group.
        AtPrincipalDetails p = (AtPrincipalDetails) Check.returns("atValidatePrincipal",
                                                                   () -> Authenticator.atValidatePrincipal(h, user("alice", null), broker));
        Check.isTrue(p != null, "principal details");
        if (p != null) {
            Check.eq("Ann", p.fullName, "full name");
            Check.eq("", p.comment, "comment");
            Check.eq(1, p.locked, "locked");
            Check.eq(1, p.id == null ? -1 : p.id.type, "id type");
            Check.eq(501, p.id == null ? -1 : p.id.number, "id");
            Check.eq("[a, b, ]", Arrays.toString(p.groups), "groups with the empty last one");
        }
        AtGroupDetails g = (AtGroupDetails) Check.returns("atValidateGroup", () -> Authenticator.atValidateGroup(
                                                              h, new AtGroupInfo(new AtDomainInfo("dom", "unixpwd"), "staff"), broker));
        Check.isTrue(g != null, "group details");
        if (g != null) {
            Check.eq("Staff", g.fullName, "group full name");
            Check.eq(2, g.id == null ? -1 : g.id.type, "group id type");
            Check.eq("g-50", g.id == null ? null : g.id.text, "group id");
        }
        Check.throwsAt(24635, "The principal or group does not exist", "unknown principal",
                       () -> Authenticator.atValidatePrincipal(h, user("nobody", null), broker));
        Check.throwsAt(24635, "The principal or group does not exist", "unknown group",
                       () -> Authenticator.atValidateGroup(h, new AtGroupInfo(new AtDomainInfo("dom", "unixpwd"), "none"), broker));

        Check.eq(uuid, Check.returns("atGetBrokerUuid", () -> Authenticator.atGetBrokerUuid(h, broker)), "broker UUID");

        // Deleted: bob has none (24688, alice's stays), then alice's.
        Check.throwsAt(24688, "Credential you are trying to delete does not exist", "delete for bob",
                       () -> Authenticator.atDeleteCredentialFromStore(h, user("bob", null), broker, 0));
        String[] kept = (String[]) Check.returns("kept", () -> Authenticator.atGetCredentials(h, user("alice", null), null, 1));
        Check.eq(1, kept == null ? -1 : kept.length, "alice's credential kept");
        Check.eq(0, Check.returns("delete alice", () -> Authenticator.atDeleteCredentialFromStore(h, user("alice", null), broker, 0)),
                 "delete alice");
        Check.eq(null, Check.returns("none left", () -> Authenticator.atGetCredentials(h, user("alice", null), null, 1)),
                 "no credential left: the library gives no array");
        Check.throwsAt(24688, "Credential you are trying to delete does not exist", "delete alice again",
                       () -> Authenticator.atDeleteCredentialFromStore(h, user("alice", null), null, 1));

        // Trust removed by the root broker's name: another name finds none.
        Check.eq(24598, Check.returns("atRemoveTrust other", () -> Authenticator.atRemoveTrust(h, "other.test", null)),
                 "no root of that broker");
        Check.eq(0, Check.returns("atRemoveTrust", () -> Authenticator.atRemoveTrust(h, "standin.test", null)), "root removed");
        String[] gone = (String[]) Check.returns("roots removed", () -> Authenticator.atGetTrustedRootCredentials(h));
        Check.eq(0, gone == null ? -1 : gone.length, "nothing trusted after removal");
        Check.eq(24598, Check.returns("atRemoveTrust again", () -> Authenticator.atRemoveTrust(h, "standin.test", "root")),
                 "removed once");
        Check.eq(0L, Check.returns("atTerminate", () -> Authenticator.atTerminate(h)), "atTerminate");

        // The removal is in the profile: a new handle no longer trusts the broker.
        long fresh = (Long) Check.returns("atInit again", () -> Authenticator.atInit(null));
        Check.throwsAt(24583, null, "logon after removal",
                       () -> Authenticator.atAuthenticate(fresh, user("alice", "p\"w"), broker));
        Check.eq(0L, Check.returns("atTerminate again", () -> Authenticator.atTerminate(fresh)), "atTerminate again");
    }
}
