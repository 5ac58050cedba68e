package atbridgetest;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

import zelk.joq.sdk.at.comm.struct.AtAuthInfo;
import zelk.joq.sdk.at.comm.struct.AtBrokerInfo;
import zelk.joq.sdk.at.comm.struct.AtCredStoreInfo;
import zelk.joq.sdk.at.comm.struct.AtCredential;
import zelk.joq.sdk.at.comm.struct.AtDomainInfo;
import zelk.joq.sdk.at.comm.struct.AtTrustInfo;
import zelk.joq.sdk.at.comm.struct.AtUserInfo;
import zelk.joq.sdk.at.lib.core.AtObject;
import zelk.joq.sdk.at.exception.ZELKAtException;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Authentication, credentials and settings against the test client library
// that answers from a state directory (settings, creds/, calls.log).
final class CredentialSuite {
    private static Path state;

    private CredentialSuite() {}

    static void settings(String text) throws Exception {
        Files.write(state.resolve("settings"), text.getBytes(StandardCharsets.UTF_8));
    }

    static String calls() throws Exception {
        Path log = state.resolve("calls.log");
        return Files.exists(log) ? new String(Files.readAllBytes(log), StandardCharsets.UTF_8) : "";
    }

    static AtUserInfo user(String name, String password) {
        return new AtUserInfo(new AtDomainInfo("sales", "tul"), name, password);
    }

    static void run(String stateDir) throws Exception {
        state = Paths.get(stateDir);
        settings("security_level=1\nstore_dir=/var/store\nuser.alice=tul:sales:pw1\n");
        long h = (Long) Check.returns("atInit", () -> Authenticator.atInit(null));

        Check.eq(1, Check.returns("atGetSecurityLevel", () -> Authenticator.atGetSecurityLevel(h)), "security level");
        Check.eq(0, Check.returns("atSetSecurityLevel", () -> Authenticator.atSetSecurityLevel(h, 2)), "set level");
        Check.eq(2, Check.returns("atGetSecurityLevel", () -> Authenticator.atGetSecurityLevel(h)), "level after set");
        AtCredStoreInfo store = (AtCredStoreInfo) Check.returns("atGetStoreDetails", () -> Authenticator.atGetStoreDetails(h));
        Check.eq("/var/store", store == null ? null : store.directory, "store directory");
        Check.eq(0, Check.returns("atSetStoreDetails",
                                  () -> Authenticator.atSetStoreDetails(h, new AtCredStoreInfo(0, "/var/new", 1))), "set store");
        Check.isTrue(calls().contains("zelkAtSetStoreDetails type=0 dir=/var/new second=NULL obfuscated=1"), "store record");

        // Password logon, then a wrong password.
        AtAuthInfo plain = new AtAuthInfo(user("alice", "pw1"), null, null);
        String cred = (String) Check.returns("atAuthenticateEx", () -> Authenticator.atAuthenticateEx(h, plain, 0));
        Check.isTrue(cred != null && cred.contains("name=alice"), "a credential for alice: " + cred);
        Check.throwsAt(24587, "Authentication Failed", "wrong password",
                       () -> Authenticator.atAuthenticateEx(h, new AtAuthInfo(user("alice", "bad"), null, null), 0));

        // A challenge answered from Java through authCallBack.
        settings("user.alice=tul:sales:pw1\nchallenge_prompt=Token?\nchallenge_answer=4242\n");
        AtAuthInfo asked = new AtAuthInfo(user("alice", null), null, prompt -> "4242");
        String second = (String) Check.returns("challenge", () -> Authenticator.atAuthenticateEx(h, asked, 0));
        Check.isTrue(second != null && second.contains("serial=2"), "the second credential: " + second);
        Check.eq("[Token?]", asked.prompts.toString(), "the prompt reached Java");
        Check.isTrue(calls().contains("challenge callback=0 answer_length=4"), "the answer reached the library");
        AtAuthInfo throwing = new AtAuthInfo(user("alice", null), null, prompt -> {
            throw new IllegalStateException("no token");
        });
        try {
            Object r = Authenticator.atAuthenticateEx(h, throwing, 0);
            Check.fail("a throwing callback: returned " + r);
        } catch (IllegalStateException e) {
            Check.eq("no token", e.getMessage(), "the callback's own exception reaches Java");
        } catch (Throwable t) {
            Check.fail("a throwing callback: " + t);
        }
        Check.throwsAt(-1, "Operation Failed", "a callback without an answer",
                       () -> Authenticator.atAuthenticateEx(h, new AtAuthInfo(user("alice", null), null, prompt -> null), 0));
        Check.eq(null, Check.returns("atAuthenticateEx without user class data",
                                     () -> Authenticator.atAuthenticateEx(h, null, 0)), "a null info gives null");
        settings("user.alice=tul:sales:pw1\n");

        // Listing, with the "NULL" word and the long port.
        String[] listed = (String[]) Check.returns("atGetCredentials",
                                                   () -> Authenticator.atGetCredentials(h, user("alice", null), null, 1));
        Check.eq(2, listed == null ? -1 : listed.length, "alice's credentials");
        Check.returns("atGetCredentials NULL name",
                      () -> Authenticator.atGetCredentials(h, user("NULL", null), new AtBrokerInfo("b1", 4294967297L), 0));
        Check.isTrue(calls().contains("zelkAtGetCredentials type=tul domain=sales name=(null) broker=b1 port=1"),
                     "\"NULL\" gives a NULL name and the port keeps its low 32 bits");
        // Many elements in one native: the checked mode warns when local
        // references pile up (the runner fails on any warning).
        Path creds = state.resolve("creds");
        for (int i = 100; i < 160; i++)
            Files.write(creds.resolve(i + ".cred"), ("-----BEGIN STANDIN CREDENTIAL-----\ntype=tul\ndomain=sales\nname=carol\n"
                                                     + "broker=\nserial=" + i + "\n-----END STANDIN CREDENTIAL-----\n")
                                                        .getBytes(StandardCharsets.UTF_8));
        String[] carol = (String[]) Check.returns("sixty credentials",
                                                  () -> Authenticator.atGetCredentials(h, user("carol", null), null, 1));
        Check.eq(60, carol == null ? -1 : carol.length, "carol's credentials");
        Check.eq(0, Check.returns("delete carol", () -> Authenticator.atDeleteCredentialFromStore(h, user("carol", null), null, 1)),
                 "delete carol");
        Check.returns("domain type NULL", () -> Authenticator.atGetCredentials(
                          h, new AtUserInfo(new AtDomainInfo("sales", "NULL"), "alice", null), null, 1));
        Check.isTrue(calls().contains("zelkAtGetCredentials type=NULL domain=sales name=alice"),
                     "a domain type \"NULL\" reaches the library as those letters");
        Check.throwsAt(24578, null, "a user without domain",
                       () -> Authenticator.atGetCredentials(h, new AtUserInfo(null, "alice", null), null, 1));
        Check.marker("MARK after-null-domain");

        // Details of one credential.
        AtObject info = (AtObject) Check.returns("atExtractCredentialInfo", () -> Authenticator.atExtractCredentialInfo(h, cred));
        AtCredential c = info == null ? null : (AtCredential) info.object;
        Check.isTrue(c != null, "an AtCredential in the AtObject");
        if (c != null) {
            Check.eq("alice", c.user.user, "credential user");
            Check.eq("sales", c.user.domain.name, "credential domain");
            Check.eq("alice@sales", c.issuedTo, "issued to");
            Check.eq(null, c.groups, "no groups gives null");
            Check.eq(20, c.hash.length, "hash length");
            Check.eq(0x11, c.hash[1] & 0xff, "hash bytes");
        }

        // Renewal: a user without credentials gives null and no exception.
        Check.eq(null, Check.returns("renew without credentials",
                                     () -> Authenticator.atCredentialRenew(h, user("bob", null), null)), "no renewal");
        String renewed = (String) Check.returns("renew", () -> Authenticator.atCredentialRenew(h, user("alice", null), null));
        Check.isTrue(renewed != null && renewed.contains("serial=3"), "renewed credential: " + renewed);

        // Deletion: 24688 without any delete call, then a real deletion.
        Check.throwsAt(24688, "Credential you are trying to delete does not exist", "delete for bob",
                       () -> Authenticator.atDeleteCredentialFromStore(h, user("bob", null), null, 1));
        Check.isTrue(!calls().contains("zelkAtDeleteCredentialsFromStore type=tul name=bob"), "no delete call for bob");
        Check.eq(0, Check.returns("delete alice", () -> Authenticator.atDeleteCredentialFromStore(h, user("alice", null), null, 1)),
                 "delete alice");
        String[] mine = (String[]) Check.returns("atGetMyCredentials", () -> Authenticator.atGetMyCredentials(h));
        Check.eq(null, mine, "no credential left: the library gives no array");
        File[] left = state.resolve("creds").toFile().listFiles();
        Check.eq(0, left == null ? 0 : left.length, "credential files left");

        // No broker listens at 127.0.0.1:1: the library's answers, and for
        // atSetupTrust the detail it gave (none). Hashes of the wrong length
        // and more than 64 of them are refused before any library call.
        AtBrokerInfo broker = new AtBrokerInfo("127.0.0.1", 1);
        ZELKAtException trust = Check.throwsAt(24582, "Unable To Connect To Server", "atSetupTrust",
                                               () -> Authenticator.atSetupTrust(h, broker, 1, new AtTrustInfo(0, null, 0)));
        Check.eq(null, trust == null ? "no exception" : trust.detail, "no detail without a credential");
        Check.throwsAt(24578, null, "atSetupTrust with a 19-byte second hash",
                       () -> Authenticator.atSetupTrust(h, broker, 1, new AtTrustInfo(0, new byte[][] {new byte[20], new byte[19]}, 2)));
        Check.throwsAt(24578, null, "atSetupTrust with 65 hashes",
                       () -> Authenticator.atSetupTrust(h, broker, 1, new AtTrustInfo(0, new byte[65][20], 65)));
        Check.throwsAt(24635, "The principal or group does not exist", "atValidatePrincipal",
                       () -> Authenticator.atValidatePrincipal(h, user("alice", null), null));
        Check.throwsAt(24582, null, "atGetBrokerUuid", () -> Authenticator.atGetBrokerUuid(h, broker));

        Check.eq(0L, Check.returns("atTerminate", () -> Authenticator.atTerminate(h)), "atTerminate");
    }
}
