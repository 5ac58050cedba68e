package zelk.joq.sdk.at.comm.struct;

public class AtTrustInfo {
    public int type;
    public byte[][] hashes;
    public int count;

    public AtTrustInfo(int type, byte[][] hashes, int count) {
        this.type = type;
        this.hashes = hashes;
        this.count = count;
    }

    public int getTrustType() {
        return type;
    }

    public int getCount() {
        return count;
    }

    public byte[] getRootHash(int index) {
        return hashes == null || index >= hashes.length ? null : hashes[index];
    }
}
