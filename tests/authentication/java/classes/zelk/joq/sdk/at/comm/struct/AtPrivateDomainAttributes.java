package zelk.joq.sdk.at.comm.struct;

public class AtPrivateDomainAttributes {
    public String file;
    public int rootBroker;
    public int type;

    public AtPrivateDomainAttributes(String file, int rootBroker, int type) {
        this.file = file;
        this.rootBroker = rootBroker;
        this.type = type;
    }

    public String getFileName() {
        return file;
    }

    public int isRootBrokerPDR() {
        return rootBroker;
    }

    public int getPDRType() {
        return type;
    }
}
