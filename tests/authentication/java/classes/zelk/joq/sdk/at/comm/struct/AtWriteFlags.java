package zelk.joq.sdk.at.comm.struct;

// Retry flags that atSecConnWriteEx sets.
public class AtWriteFlags {
    public int m_readRetryFlag;
    public int m_writeRetryFlag;
}
