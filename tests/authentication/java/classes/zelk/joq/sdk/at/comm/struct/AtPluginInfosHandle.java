package zelk.joq.sdk.at.comm.struct;

public class AtPluginInfosHandle {
    public long handle;
    public int count;

    public AtPluginInfosHandle(long handle, int count) {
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
