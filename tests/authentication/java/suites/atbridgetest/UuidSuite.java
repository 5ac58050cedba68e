package atbridgetest;

import uuid.UUIDManager;

// The UUID natives over the files the runner prepared: "none" (no files),
// "tampered" (hash file does not match) or the expected text.
final class UuidSuite {
    private UuidSuite() {}

    static void run(String expect) throws Exception {
        if (expect.startsWith("/"))
            expect = new String(java.nio.file.Files.readAllBytes(java.nio.file.Paths.get(expect)), "US-ASCII");
        Check.eq(0L, UUIDManager.uuidInitializeNative(null), "initialise without attributes");
        Check.eq(0L, UUIDManager.uuidInitializeNative("/opt/somewhere/lib"), "initialise with a location");
        String text = UUIDManager.uuidGetOsUuidStrNative(0);
        if (expect.equals("none") || expect.equals("tampered"))
            Check.eq(null, text, "no text for " + expect);
        else
            Check.eq(expect, text, "the stored OS UUID");
        Check.eq(0, UUIDManager.uuidTerminateNative(0), "terminate");
    }
}
