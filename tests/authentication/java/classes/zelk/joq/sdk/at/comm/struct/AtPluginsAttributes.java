package zelk.joq.sdk.at.comm.struct;

public class AtPluginsAttributes {
    public long expiry;
    public long serviceExpiry;
    public long userExpiry;

    public AtPluginsAttributes(long expiry, long serviceExpiry, long userExpiry) {
        this.expiry = expiry;
        this.serviceExpiry = serviceExpiry;
        this.userExpiry = userExpiry;
    }
}
