package zelk.joq.sdk.at.comm.struct;

public class AtBrokerAttributes {
    public String version;
    public String cluster;
    public int mode;
    public int currentPort;
    public int updatedPort;
    public int debugLevel;

    public AtBrokerAttributes(String version, String cluster, int mode, int currentPort, int updatedPort, int debugLevel) {
        this.version = version;
        this.cluster = cluster;
        this.mode = mode;
        this.currentPort = currentPort;
        this.updatedPort = updatedPort;
        this.debugLevel = debugLevel;
    }

    public String getBrokerVersion() {
        return version;
    }

    public String getClusterName() {
        return cluster;
    }

    public int getServiceMode() {
        return mode;
    }

    public int getCurrentPort() {
        return currentPort;
    }

    public int getUpdatedPort() {
        return updatedPort;
    }

    public int getDebugLevel() {
        return debugLevel;
    }
}
