package zelk.joq.sdk.util;

public class JOQRegistryException extends RuntimeException {
    public JOQRegistryException(String message) {
        super(message);
    }
}
