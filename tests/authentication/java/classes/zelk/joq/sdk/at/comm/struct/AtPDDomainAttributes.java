package zelk.joq.sdk.at.comm.struct;

public class AtPDDomainAttributes {
    public String name;
    public int expiry;

    public AtPDDomainAttributes(String name, int expiry) {
        this.name = name;
        this.expiry = expiry;
    }

    public String getDomainName() {
        return name;
    }

    public int getExpiryInterval() {
        return expiry;
    }
}
