package zelk.joq.sdk.at.comm.struct;

public class AtUserInfo {
    public AtDomainInfo domain;
    public String user;
    public String password;

    public AtUserInfo(AtDomainInfo domain, String user, String password) {
        this.domain = domain;
        this.user = user;
        this.password = password;
    }

    public AtDomainInfo getDomainInfo() {
        return domain;
    }

    public String getUserName() {
        return user;
    }

    public String getPassword() {
        return password;
    }
}
