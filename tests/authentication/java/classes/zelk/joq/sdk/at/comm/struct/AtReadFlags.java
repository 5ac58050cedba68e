package zelk.joq.sdk.at.comm.struct;

// Retry flags that atSecConnReadEx sets.
public class AtReadFlags {
    public int readRetryFlag;
    public int writeRetryFlag;
}
