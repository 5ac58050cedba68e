package zelk.joq.sdk.at.comm.struct;

public class AtDomainBrokerInfo {
    public AtDomainInfo domain;
    public AtBrokerInfo broker;

    public AtDomainBrokerInfo(AtDomainInfo domain, AtBrokerInfo broker) {
        this.domain = domain;
        this.broker = broker;
    }

    public AtDomainInfo getDomainInfo() {
        return domain;
    }

    public AtBrokerInfo getBrokerInfo() {
        return broker;
    }
}
