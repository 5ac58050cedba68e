package zelk.joq.sdk.at.comm.struct;

public class AtSessionCacheParams {
    public String name;
    public int maxSize;
    public int storage;
    public boolean inUse;

    public AtSessionCacheParams(String name, int maxSize, int storage, boolean inUse) {
        this.name = name;
        this.maxSize = maxSize;
        this.storage = storage;
        this.inUse = inUse;
    }

    public String getCacheName() {
        return name;
    }

    public int getCacheMaxSize() {
        return maxSize;
    }

    public int getCacheStorage() {
        return storage;
    }

    public boolean getCacheInUse() {
        return inUse;
    }
}
