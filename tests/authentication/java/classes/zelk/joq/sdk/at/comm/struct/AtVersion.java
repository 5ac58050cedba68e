package zelk.joq.sdk.at.comm.struct;

public class AtVersion {
    public long major;
    public long minor;

    public AtVersion(long major, long minor) {
        this.major = major;
        this.minor = minor;
    }

    public long getMajorCode() {
        return major;
    }

    public long getMinorCode() {
        return minor;
    }
}
