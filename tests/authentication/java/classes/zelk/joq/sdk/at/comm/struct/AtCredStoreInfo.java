package zelk.joq.sdk.at.comm.struct;

public class AtCredStoreInfo {
    public int type;
    public String directory;
    public int obfuscated;

    public AtCredStoreInfo(int type, String directory, int obfuscated) {
        this.type = type;
        this.directory = directory;
        this.obfuscated = obfuscated;
    }

    public String getDirectoryName() {
        return directory;
    }

    public int isObfuscated() {
        return obfuscated;
    }

    public int getStoreType() {
        return type;
    }
}
