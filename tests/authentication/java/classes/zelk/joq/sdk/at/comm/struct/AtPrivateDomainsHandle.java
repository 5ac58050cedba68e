package zelk.joq.sdk.at.comm.struct;

public class AtPrivateDomainsHandle {
    public long handle;
    public int count;

    public AtPrivateDomainsHandle(long handle, int count) {
        this.handle = handle;
        this.count = count;
    }

    public long getHandle() {
        return handle;
    }

    public int getCount() {
        return count;
    }
}
