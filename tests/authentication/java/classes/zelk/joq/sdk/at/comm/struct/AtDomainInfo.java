package zelk.joq.sdk.at.comm.struct;

public class AtDomainInfo {
    public String name;
    public String type;

    public AtDomainInfo(String name, String type) {
        this.name = name;
        this.type = type;
    }

    public String getDomainName() {
        return name;
    }

    public String getDomainType() {
        return type;
    }
}
