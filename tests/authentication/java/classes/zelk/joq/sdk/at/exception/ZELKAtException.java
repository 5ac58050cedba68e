package zelk.joq.sdk.at.exception;

public class ZELKAtException extends RuntimeException {
    public final int code;
    public final Object detail;

    public ZELKAtException(int code, String text) {
        this(code, text, null);
    }

    public ZELKAtException(int code, String text, Object detail) {
        super(text);
        this.code = code;
        this.detail = detail;
    }
}
