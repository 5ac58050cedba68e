package zelk.joq.sdk.at.comm.struct;

public class AtConnectionInfo {
    public long handle;
    public String peerCredential;
    public boolean connected;

    public AtConnectionInfo(long handle, String peerCredential, boolean connected) {
        this.handle = handle;
        this.peerCredential = peerCredential;
        this.connected = connected;
    }

    public long getConnectionHandle() {
        return handle;
    }

    public String getPeerCredential() {
        return peerCredential;
    }

    public boolean isConnected() {
        return connected;
    }

    public boolean m_readRetryFlag;
    public boolean m_writeRetryFlag;

    public void setConnectionHandle(long handle) {
        this.handle = handle;
    }

    public void setPeerCredential(String peerCredential) {
        this.peerCredential = peerCredential;
    }

    public void setConnected(boolean connected) {
        this.connected = connected;
    }
}
