package zelk.joq.sdk.at.comm.struct;

public class AtCredential {
    public AtUserInfo user;
    public String[] groups;
    public String issuedBy;
    public String issuedTo;
    public String expiry;
    public int isRoot;
    public byte[] hash;
    public String friendlyName;
    public int isWeb;
    public int canProxy;
    public int canAcceptProxy;

    public AtCredential(AtUserInfo user, String[] groups, String issuedBy, String issuedTo, String expiry, int isRoot, byte[] hash, String friendlyName, int isWeb, int canProxy, int canAcceptProxy) {
        this.user = user;
        this.groups = groups;
        this.issuedBy = issuedBy;
        this.issuedTo = issuedTo;
        this.expiry = expiry;
        this.isRoot = isRoot;
        this.hash = hash;
        this.friendlyName = friendlyName;
        this.isWeb = isWeb;
        this.canProxy = canProxy;
        this.canAcceptProxy = canAcceptProxy;
    }
}
