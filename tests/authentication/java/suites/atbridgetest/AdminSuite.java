package atbridgetest;

import zelk.joq.sdk.at.comm.struct.AtBrokerAttributes;
import zelk.joq.sdk.at.comm.struct.AtPDDomainAttributes;
import zelk.joq.sdk.at.comm.struct.AtPDPrincipalAttributes;
import zelk.joq.sdk.at.comm.struct.AtPDPrincipalsHandle;
import zelk.joq.sdk.at.comm.struct.AtPDRsHandle;
import zelk.joq.sdk.at.comm.struct.AtPluginAttributes;
import zelk.joq.sdk.at.comm.struct.AtPluginAttributesEx;
import zelk.joq.sdk.at.comm.struct.AtPluginInfosHandle;
import zelk.joq.sdk.at.comm.struct.AtPluginsAttributes;
import zelk.joq.sdk.at.comm.struct.AtPrivateDomainAttributes;
import zelk.joq.sdk.at.comm.struct.AtPrivateDomainsHandle;
import zelk.joq.sdk.at.lib.core.Authenticator;

// Broker, repository and plug-in administration on a broker profile (a
// mode-3 broker with a "pwd" plug-in naming two repositories).
final class AdminSuite {
    private static final int INVALID = 24578;

    private AdminSuite() {}

    static void run(String dir) throws Exception {
        long h = Authenticator.atInit(null);

        // Tags, intervals and flags.
        Check.eq(null, Check.returns("unset root broker tag", () -> Authenticator.atGetRootBrokerTag(h)), "no root broker tag");
        Check.eq(0, Authenticator.atSetRootBrokerTag(h, "rbtag"), "set root broker tag");
        Check.eq("rbtag", Authenticator.atGetRootBrokerTag(h), "root broker tag");
        Check.eq(0, Authenticator.atSetAuthBrokerTag(h, "abtag"), "set auth broker tag");
        Check.eq("abtag", Authenticator.atGetAuthBrokerTag(h), "auth broker tag");
        Check.eq(0, Authenticator.atSetDomainDiscoveryInterval(h, 300), "set interval");
        Check.eq(300, Authenticator.atGetDomainDiscoveryInterval(h), "interval");
        Check.eq(0, Authenticator.atSetAttribIsTRELExchangeInstalled(h, 1), "set TREL flag");
        Check.eq(1, Authenticator.atGetAttribIsTRELExchangeInstalled(h), "TREL flag");

        AtBrokerAttributes b = Authenticator.atGetAuthBrokerAttribs(h);
        Check.eq("4", b.version, "broker version");
        Check.eq(3, b.mode, "broker mode");
        Check.eq(0, Authenticator.atSetAuthBrokerAttribs(h, new AtBrokerAttributes("5", "Cl2", 3, 2821, 2822, 7)), "set attributes");
        b = Authenticator.atGetAuthBrokerAttribs(h);
        Check.eq("5", b.version, "version after set");
        Check.eq(7, b.debugLevel, "debug level after set");

        // Repositories: root-broker and authentication-broker.
        AtPDRsHandle pdrs = Authenticator.atGetPDRs(h);
        Check.eq(2, pdrs.count, "two repositories");
        AtPrivateDomainAttributes rb = Authenticator.atGetPDAttributes(pdrs.handle, 0);
        Check.eq(dir + "/rb.pdr", rb.file, "root-broker repository file");
        Check.eq(1, rb.rootBroker, "root-broker flag");
        Check.throwsAt(INVALID, null, "index 2 of two", () -> Authenticator.atGetPDAttributes(pdrs.handle, 2));
        Check.throwsAt(INVALID, null, "index -1", () -> Authenticator.atCreatePDDomain(pdrs.handle, -1, "sales", null));

        long domain = Authenticator.atCreatePDDomain(pdrs.handle, 1, "sales", new AtPDDomainAttributes("sales", 77));
        Check.isTrue(domain != 0, "a domain handle");
        long found = Authenticator.atFindPDDomain(pdrs.handle, 1, "sales");
        Check.isTrue(found != 0, "found domain");
        Check.throwsAt(24598, "Not Found", "absent domain", () -> Authenticator.atFindPDDomain(pdrs.handle, 1, "nosuch"));
        AtPrivateDomainsHandle domains = Authenticator.atGetPDDomainsHandle(pdrs.handle, 1);
        Check.isTrue(domains.count >= 1, "the repository lists its domains");
        int sales = -1;
        for (int i = 0; i < domains.count; i++) {
            AtPDDomainAttributes da = Authenticator.atGetPDDomainAttributes(domains.handle, i);
            if (da.name.startsWith("sales@")) {
                sales = i;
                Check.eq(77, da.expiry, "domain expiry");
            }
        }
        Check.isTrue(sales >= 0, "the new domain is listed");
        Check.throwsAt(INVALID, null, "domain index = count",
                       () -> Authenticator.atGetPDDomainAttributes(domains.handle, domains.count));
        Check.eq(0, Authenticator.atSetPDDomainAttributes(found, new AtPDDomainAttributes("sales", 88)), "set domain expiry");

        long alice = Authenticator.atCreatePDPrincipal(domain, "alice", "pw12345", new AtPDPrincipalAttributes("alice", 2, 5, 1, 0));
        Check.isTrue(alice != 0, "a principal handle");
        AtPDPrincipalAttributes pa = Authenticator.atGetPDPrincipal(alice);
        Check.eq("alice", pa.name, "principal name");
        Check.eq(1, pa.canProxy, "can proxy");
        Check.eq(0, Authenticator.atChangePassword(alice, "pw12345", "new12345", "new12345"), "change password");
        Check.throwsAt(24597, "Invalid PD Principal Password", "repeated password differs",
                       () -> Authenticator.atChangePassword(alice, "new12345", "a12345", "b12345"));
        AtPDPrincipalsHandle prpls = Authenticator.atGetPDPrincipalsHandle(domains.handle, sales);
        Check.eq(1, prpls.count, "one principal");
        Check.eq("alice", Authenticator.atGetPDPrincipals(prpls.handle, 0).name, "listed principal");
        Check.throwsAt(INVALID, null, "principal index 1 of one", () -> Authenticator.atGetPDPrincipals(prpls.handle, 1));
        Check.eq(0, Authenticator.atSetPDPrincipal(alice, new AtPDPrincipalAttributes("alice", 1, 9, 0, 1)), "set principal");
        Check.eq(1, Authenticator.atGetPDPrincipal(alice).canAcceptProxy, "principal after set");
        long again = Authenticator.atFindPDPrincipal(pdrs.handle, 1, "sales", "alice");
        Check.isTrue(again != 0, "found principal");
        Check.eq(0, Authenticator.atDeletePDPrincipal(alice), "delete principal");

        // Blocks given to Java are freed once; afterwards the handle is refused.
        Check.eq(0, Authenticator.zelkAtFree(alice), "free principal handle");
        Check.eq(INVALID, Authenticator.zelkAtFree(alice), "free twice");
        Check.throwsAt(INVALID, null, "a freed principal", () -> Authenticator.atGetPDPrincipal(alice));
        Check.eq(0, Authenticator.zelkAtFree(prpls.handle), "free principal array");
        Check.throwsAt(INVALID, null, "a freed principal array", () -> Authenticator.atGetPDPrincipals(prpls.handle, 0));
        Check.eq(0, Authenticator.atDeletePDDomain(pdrs.handle, 1, "sales"), "delete domain");
        for (long block : new long[] {again, found, domain, domains.handle, pdrs.handle})
            Check.eq(0, Authenticator.zelkAtFree(block), "free block");
        Check.throwsAt(INVALID, null, "a freed repository array", () -> Authenticator.atGetPDAttributes(pdrs.handle, 0));

        // Plug-ins.
        AtPluginInfosHandle infos = Authenticator.atGetPluginInfosHandle(h);
        Check.eq(1, infos.count, "one plug-in");
        AtPluginAttributes before = Authenticator.atGetPluginAttribs(infos.handle, 0);
        Check.eq("pwd", before.name, "plug-in name");
        Check.eq(0, Authenticator.atSetPluginAttribs(infos.handle, 0, dir + "/ab2.pdr", 0), "set AB source");
        AtPluginAttributes after = Authenticator.atGetPluginAttribs(infos.handle, 0);
        Check.eq(dir + "/ab2.pdr", after.abSource, "AB source changed");
        Check.eq(before.rbSource, after.rbSource, "RB source unchanged");
        Check.throwsAt(INVALID, null, "expiry type 4", () -> Authenticator.atSetPluginExpiry(infos.handle, 0, 4, 1));
        Check.throwsAt(INVALID, null, "expiry type -1", () -> Authenticator.atSetPluginExpiry(infos.handle, 0, -1, 1));
        Check.eq(0, Authenticator.atSetPluginExpiry(infos.handle, 0, 0, 99), "set expiry");
        Check.eq(99L, Authenticator.atGetPluginAttribs(infos.handle, 0).expiry, "expiry after set");
        AtPluginAttributesEx ex = Authenticator.atGetPluginAttribsEx(infos.handle, 0);
        Check.eq("pwd", ex.name, "plug-in name (Ex)");
        AtPluginsAttributes all = Authenticator.atGetPluginsAttribs(h);
        Check.isTrue(all != null, "common plug-in attributes");
        Check.throwsAt(24577, "API Not Supported", "atAddPlugin",
                       () -> Authenticator.atAddPlugin(h, "x", new AtPluginAttributes("x")));
        Check.eq(0, Authenticator.atFreePluginInfos(infos), "free plug-in infos");
        Check.throwsAt(INVALID, null, "free plug-in infos twice", () -> Authenticator.atFreePluginInfos(infos));
        Check.throwsAt(INVALID, null, "freed plug-in infos", () -> Authenticator.atGetPluginAttribs(infos.handle, 0));

        Check.eq(0L, Authenticator.atTerminate(h), "atTerminate");
    }
}
