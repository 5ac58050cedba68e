package zelk.joq.sdk.at.comm.struct;

public class AtPluginAttributes {
    public String file;
    public String name;
    public int enabled;
    public String abSource;
    public String rbSource;
    public long expiry;
    public long userExpiry;
    public long serviceExpiry;
    public long webExpiry;
    public AtDomainInfo[] domains;
    public int domainCount;

    public AtPluginAttributes(String file, String name, int enabled, String abSource, String rbSource, long expiry, long userExpiry, long serviceExpiry, long webExpiry, AtDomainInfo[] domains, int domainCount) {
        this.file = file;
        this.name = name;
        this.enabled = enabled;
        this.abSource = abSource;
        this.rbSource = rbSource;
        this.expiry = expiry;
        this.userExpiry = userExpiry;
        this.serviceExpiry = serviceExpiry;
        this.webExpiry = webExpiry;
        this.domains = domains;
        this.domainCount = domainCount;
    }

    public String getPluginName() {
        return name;
    }

    public AtPluginAttributes(String name) {
        this.name = name;
    }
}
