package zelk.joq.sdk.at.comm.struct;

public class AtLogAttribute {
    public String name;
    public int type;
    public int intValue;
    public long longValue;
    public String stringValue;

    public AtLogAttribute(String name, int type, int intValue, long longValue, String stringValue) {
        this.name = name;
        this.type = type;
        this.intValue = intValue;
        this.longValue = longValue;
        this.stringValue = stringValue;
    }

    public String getAttributeName() {
        return name;
    }

    public int getAttributeType() {
        return type;
    }

    public int getIntValue() {
        return intValue;
    }

    public long getLongValue() {
        return longValue;
    }

    public String getStringValue() {
        return stringValue;
    }
}
