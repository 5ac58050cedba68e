package atbridgetest;

import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;

import zelk.joq.sdk.at.exception.ZELKAtException;
import zelk.joq.sdk.at.lib.core.Authenticator;
import zelk.joq.sdk.util.JOQRegHandler;
import zelk.joq.sdk.util.JOQRegistryException;

// Every native of the table, called with seeded random arguments: handles
// the binding gave out, stale and made-up ones, nulls, odd sizes and
// objects with random contents. Nothing may crash; the only throwables are
// the binding's exceptions, the JVM's lookup errors and, for the natives
// the table keeps unexported, UnsatisfiedLinkError.
final class RandomSuite {
    private static Random rnd;
    private static long handle;
    private static long registry;

    private RandomSuite() {}

    static final class Native {
        Method method;
        boolean exported;
        int calls;
    }

    static List<Native> natives(String table) throws Exception {
        List<Native> out = new ArrayList<>();
        for (String line : Files.readAllLines(Paths.get(table))) {
            String[] f = line.split(" ");
            if (f.length != 4)
                continue;
            Class<?> cls = Class.forName(f[0].replace('/', '.'));
            Method found = null;
            for (Method m : cls.getDeclaredMethods())
                if (m.getName().equals(f[1]) && Modifier.isNative(m.getModifiers()))
                    found = m;
            Check.isTrue(found != null, "the test class declares " + f[0] + "." + f[1]);
            if (found == null)
                continue;
            Check.eq(f[2], descriptor(found), "descriptor of " + f[1]);
            Native n = new Native();
            n.method = found;
            n.exported = f[3].equals("1");
            out.add(n);
        }
        return out;
    }

    static String descriptor(Method m) {
        StringBuilder b = new StringBuilder("(");
        for (Class<?> p : m.getParameterTypes())
            b.append(typeName(p));
        return b.append(')').append(typeName(m.getReturnType())).toString();
    }

    static String typeName(Class<?> c) {
        if (c.isArray())
            return "[" + typeName(c.getComponentType());
        if (c == long.class) return "J";
        if (c == int.class) return "I";
        if (c == boolean.class) return "Z";
        if (c == byte.class) return "B";
        if (c == void.class) return "V";
        return "L" + c.getName().replace('.', '/') + ";";
    }

    static String text() {
        switch (rnd.nextInt(6)) {
        case 0: return null;
        case 1: return "";
        case 2: return "NULL";
        case 3: return "127.0.0.1";
        default:
            StringBuilder b = new StringBuilder();
            for (int i = rnd.nextInt(12); i > 0; i--)
                b.append((char) ('a' + rnd.nextInt(26)));
            return b.toString();
        }
    }

    static long someLong() {
        long[] picks = {0, -1, Long.MIN_VALUE, 0x8000000000001230L, rnd.nextLong(), handle, handle, registry, 4294967297L};
        return picks[rnd.nextInt(picks.length)];
    }

    static int someInt() {
        int[] picks = {0, -1, 1, 2, 3, 4, 5, 28689, 28690, Integer.MIN_VALUE, Integer.MAX_VALUE, 2 << 20, rnd.nextInt(64)};
        return picks[rnd.nextInt(picks.length)];
    }

    static Object value(Class<?> type, int depth) throws Exception {
        if (type == long.class) return someLong();
        if (type == int.class) return someInt();
        if (type == boolean.class) return rnd.nextBoolean();
        if (type == String.class) return text();
        if (type == byte[].class) {
            if (rnd.nextInt(4) == 0)
                return null;
            byte[] b = new byte[rnd.nextInt(3) == 0 ? 20 : rnd.nextInt(40)];
            rnd.nextBytes(b);
            return b;
        }
        if (type == Object.class) {
            Object[] picks = {null, new Object(), new zelk.joq.sdk.at.comm.struct.AtReadFlags(),
                              new zelk.joq.sdk.at.comm.struct.AtWriteFlags(), new java.net.Socket(), "text"};
            return picks[rnd.nextInt(picks.length)];
        }
        if (type == java.util.function.Function.class) {
            switch (rnd.nextInt(3)) {
            case 0: return null;
            case 1: return (java.util.function.Function<String, String>) p -> text();
            default: return (java.util.function.Function<String, String>) p -> {
                throw new IllegalStateException("callback refuses");
            };
            }
        }
        if (type == byte[][].class) {
            byte[][] all = new byte[rnd.nextInt(3)][];
            for (int i = 0; i < all.length; i++)
                all[i] = (byte[]) value(byte[].class, depth);
            return all;
        }
        if (depth > 3 || rnd.nextInt(5) == 0)
            return null;
        if (type.isArray()) {
            Object a = java.lang.reflect.Array.newInstance(type.getComponentType(), rnd.nextInt(4));
            for (int i = 0; i < java.lang.reflect.Array.getLength(a); i++)
                java.lang.reflect.Array.set(a, i, value(type.getComponentType(), depth + 1));
            return a;
        }
        Constructor<?>[] ctors = type.getConstructors();
        if (ctors.length == 0)
            return null;
        Constructor<?> c = ctors[rnd.nextInt(ctors.length)];
        Object[] args = new Object[c.getParameterCount()];
        for (int i = 0; i < args.length; i++)
            args[i] = value(c.getParameterTypes()[i], depth + 1);
        return c.newInstance(args);
    }

    static boolean socketCall(String name) {
        return name.startsWith("atSecConnConnect") || name.startsWith("atSecConnAccept");
    }

    static void call(Native n) throws Exception {
        Class<?>[] types = n.method.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < args.length; i++)
            args[i] = value(types[i], 0);
        // A handshake never runs on a descriptor of the JVM's own.
        String name = n.method.getName();
        if (socketCall(name)) {
            int at = types[0] == long.class ? 1 : 0;
            args[at] = rnd.nextBoolean() ? -1 : 99999;
        }
        Object target = Modifier.isStatic(n.method.getModifiers()) ? null : new JOQRegHandler();
        n.calls++;
        try {
            n.method.invoke(target, args);
            Check.isTrue(n.exported, name + " is not exported but was bound");
        } catch (InvocationTargetException wrapped) {
            Throwable t = wrapped.getCause();
            if (t instanceof UnsatisfiedLinkError)
                Check.isTrue(!n.exported, name + " is exported but did not bind: " + t);
            else if (!(t instanceof ZELKAtException || t instanceof JOQRegistryException || t instanceof LinkageError
                       || (t instanceof IllegalStateException && "callback refuses".equals(t.getMessage()))))
                Check.fail(name + " threw " + t);
        }
    }

    static void run(String table, long seed, int rounds) throws Exception {
        rnd = new Random(seed);
        Check.marker("seed " + seed);
        List<Native> all = natives(table);
        handle = Authenticator.atInit(null);
        JOQRegHandler.Registry = "DEFAULT";
        registry = JOQRegHandler.openRegistry_Native();
        for (int round = 0; round < rounds; round++) {
            for (Native n : all)
                call(n);
            // Keep a live client handle: the random calls may terminate it.
            if (round % 5 == 4) {
                handle = Authenticator.atInit(null);
                registry = JOQRegHandler.openRegistry_Native();
            }
        }
        for (Native n : all)
            Check.isTrue(n.calls >= 1, n.method.getName() + " was called");
        Check.marker("natives called: " + all.size());
    }
}
