package zelk.joq.sdk.at.lib.core;

public class AtObject {
    public Object object;
    public Object[] objects;
    public long value;

    public AtObject(Object object, long value) {
        this.object = object;
        this.value = value;
    }

    public AtObject(Object[] objects, long value) {
        this.objects = objects;
        this.value = value;
    }
}
