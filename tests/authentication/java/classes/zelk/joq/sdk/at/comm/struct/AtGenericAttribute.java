package zelk.joq.sdk.at.comm.struct;

public class AtGenericAttribute {
    public String name;
    public String value;
    public int type;

    public AtGenericAttribute(String name, String value, int type) {
        this.name = name;
        this.value = value;
        this.type = type;
    }
}
