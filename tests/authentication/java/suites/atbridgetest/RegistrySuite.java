package atbridgetest;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

import zelk.joq.sdk.util.JOQRegHandler;
import zelk.joq.sdk.util.JOQRegistryException;

// The registry-file natives on the files "Registry" names; failures are
// JOQRegistryException with the function name and the path or value name.
final class RegistrySuite {
    private RegistrySuite() {}

    interface Call {
        void run() throws Throwable;
    }

    static void throwsReg(String message, String what, Call call) {
        try {
            call.run();
            Check.fail(what + ": expected JOQRegistryException " + message);
        } catch (JOQRegistryException e) {
            Check.eq(message, e.getMessage(), what);
        } catch (Throwable t) {
            Check.fail(what + ": got " + t);
        }
    }

    static String content(String path) throws Exception {
        return new String(Files.readAllBytes(Paths.get(path)), StandardCharsets.UTF_8);
    }

    // Writes, reads back and removes values in the file that "Registry" names.
    static void roundTrip(String registry, String file, String value) throws Exception {
        JOQRegHandler.Registry = registry;
        JOQRegHandler reg = new JOQRegHandler();
        long r = JOQRegHandler.openRegistry_Native();
        Check.isTrue(r != 0, registry + ": a registry handle");
        long k = reg.createKey_Native(r, -1, "Security\\Java");
        reg.setIntValue_Native(r, k, "LogLevel", 5);
        Check.eq(5, reg.getIntValue_Native(r, k, "LogLevel"), registry + ": int value");
        reg.setStringValue_Native(r, k, "Name", value);
        Check.eq(value, reg.getStringValue_Native(r, k, "Name"), registry + ": string value");
        reg.deleteValue_Native(r, k, "LogLevel");
        throwsReg("_JOQRegGetIntegerValueLogLevel", registry + ": absent value", () -> reg.getIntValue_Native(r, k, "LogLevel"));
        reg.closeKey_Native(r, k);
        throwsReg("_JOQRegCloseKey", registry + ": a key closed twice", () -> reg.closeKey_Native(r, k));
        throwsReg("_JOQRegSetIntegerValueX", registry + ": a closed key", () -> reg.setIntValue_Native(r, k, "X", 1));
        long k2 = reg.getKeyHandle_Native(r, -1, "Security\\Java");
        Check.eq(value, reg.getStringValue_Native(r, k2, "Name"), registry + ": reopened key");
        throwsReg("_JOQRegOpenKeyNo\\Such", registry + ": absent key", () -> reg.getKeyHandle_Native(r, -1, "No\\Such"));
        reg.closeKey_Native(r, k2);
        reg.closeRegistry_Native(r);
        throwsReg("_JOQRegClose", registry + ": closed twice", () -> reg.closeRegistry_Native(r));
        throwsReg("_JOQRegGetStringValueName", registry + ": a closed registry", () -> reg.getStringValue_Native(r, -1, "Name"));
        Check.isTrue(content(file).contains(value), registry + ": the value is in " + file);

        long r2 = JOQRegHandler.openRegistry_Native();
        long security = reg.getKeyHandle_Native(r2, -1, "Security");
        reg.deleteKey_Native(r2, security, "Java", true);
        reg.closeKey_Native(r2, security);
        throwsReg("_JOQRegOpenKeySecurity\\Java", registry + ": deleted key", () -> reg.getKeyHandle_Native(r2, -1, "Security\\Java"));
        reg.closeRegistry_Native(r2);
    }

    // One registry name per JVM: "DEFAULT", "ZELKAZ", a path, "failed" (a
    // path whose directory does not exist), or "both" (the two fixed files
    // one after the other in the same JVM).
    static void run(String registry, String file) throws Exception {
        if (registry.equals("failed")) {
            JOQRegHandler.Registry = file;
            throwsReg("_JOQRegOpen/etc/tul/joq/ZELKat.conf", "a failed open names the default file",
                      () -> JOQRegHandler.openRegistry_Native());
            return;
        }
        if (registry.equals("both")) {
            roundTrip("DEFAULT", "/etc/tul/joq/ZELKat.conf", "default-value");
            roundTrip("ZELKAZ", "/etc/tul/joq/ZELKaz.conf", "zelkaz-value");
            return;
        }
        roundTrip(registry, file, registry.toLowerCase().replace('/', '-') + "-value");
    }
}
