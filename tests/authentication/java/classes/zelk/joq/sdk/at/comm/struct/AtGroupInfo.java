package zelk.joq.sdk.at.comm.struct;

public class AtGroupInfo {
    public AtDomainInfo domain;
    public String group;

    public AtGroupInfo(AtDomainInfo domain, String group) {
        this.domain = domain;
        this.group = group;
    }

    public AtDomainInfo getDomainInfo() {
        return domain;
    }

    public String getGroupName() {
        return group;
    }
}
