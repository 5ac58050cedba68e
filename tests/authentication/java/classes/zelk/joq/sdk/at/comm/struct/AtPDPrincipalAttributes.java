package zelk.joq.sdk.at.comm.struct;

public class AtPDPrincipalAttributes {
    public String name;
    public int type;
    public int expiry;
    public int canProxy;
    public int canAcceptProxy;

    public AtPDPrincipalAttributes(String name, int type, int expiry, int canProxy, int canAcceptProxy) {
        this.name = name;
        this.type = type;
        this.expiry = expiry;
        this.canProxy = canProxy;
        this.canAcceptProxy = canAcceptProxy;
    }

    public String getPrincipalName() {
        return name;
    }

    public int getPrincipalType() {
        return type;
    }

    public int getExpiryInterval() {
        return expiry;
    }

    public int getCanProxyFlag() {
        return canProxy;
    }

    public int getCanAcceptProxyFlag() {
        return canAcceptProxy;
    }
}
