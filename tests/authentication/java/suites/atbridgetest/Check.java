package atbridgetest;

import zelk.joq.sdk.at.exception.ZELKAtException;

// Expectations of the suites: each failure is one line naming what was
// expected and what came; the process exits 1 when any failed.
final class Check {
    private static int failures = 0;

    private Check() {}

    static void fail(String what) {
        failures++;
        System.out.println("FAIL " + what);
        System.out.flush();
    }

    static void eq(Object expected, Object actual, String what) {
        boolean same = expected == null ? actual == null : expected.equals(actual);
        if (!same)
            fail(what + ": expected <" + expected + "> got <" + actual + ">");
    }

    static void isTrue(boolean condition, String what) {
        if (!condition)
            fail(what);
    }

    interface Call {
        Object run() throws Throwable;
    }

    // The call must end in one ZELKAtException with the code and, when
    // text is given, that message.
    static ZELKAtException throwsAt(int code, String text, String what, Call call) {
        try {
            Object result = call.run();
            fail(what + ": expected ZELKAtException " + code + ", returned <" + result + ">");
        } catch (ZELKAtException e) {
            eq(code, e.code, what + " (code)");
            if (text != null)
                eq(text, e.getMessage(), what + " (message)");
            return e;
        } catch (Throwable t) {
            fail(what + ": expected ZELKAtException " + code + ", got " + t);
        }
        return null;
    }

    // The call must return without any exception; its result is handed on.
    static Object returns(String what, Call call) {
        try {
            return call.run();
        } catch (Throwable t) {
            fail(what + ": unexpected " + t);
            return null;
        }
    }

    // A native the binding keeps unexported: the JVM cannot bind it.
    static void unbound(String what, Call call) {
        try {
            call.run();
            fail(what + ": bound although unexported");
        } catch (UnsatisfiedLinkError e) {
            // expected
        } catch (Throwable t) {
            fail(what + ": " + t);
        }
    }

    static void marker(String line) {
        System.out.println(line);
        System.out.flush();
    }

    static void done() {
        System.out.println(failures == 0 ? "SUITE PASSED" : "SUITE FAILED: " + failures);
        System.out.flush();
        System.exit(failures == 0 ? 0 : 1);
    }
}
