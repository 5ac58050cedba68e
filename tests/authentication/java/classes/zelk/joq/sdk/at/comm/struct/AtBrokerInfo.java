package zelk.joq.sdk.at.comm.struct;

public class AtBrokerInfo {
    public String host;
    public long port;

    public AtBrokerInfo(String host, long port) {
        this.host = host;
        this.port = port;
    }

    public String getBrokerName() {
        return host;
    }

    public long getPort() {
        return port;
    }

    public AtBrokerInfo(String host, int port) {
        this.host = host;
        this.port = port;
    }
}
