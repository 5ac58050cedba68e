package zelk.joq.sdk.at.comm.struct;

public class AtGroupId {
    public int type;
    public String text;
    public int number;

    public AtGroupId(int type, String text) {
        this.type = type;
        this.text = text;
    }

    public AtGroupId(int type, int number) {
        this.type = type;
        this.number = number;
    }
}
