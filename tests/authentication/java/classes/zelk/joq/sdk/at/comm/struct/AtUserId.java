package zelk.joq.sdk.at.comm.struct;

public class AtUserId {
    public int type;
    public String text;
    public int number;

    public AtUserId(int type, String text) {
        this.type = type;
        this.text = text;
    }

    public AtUserId(int type, int number) {
        this.type = type;
        this.number = number;
    }
}
