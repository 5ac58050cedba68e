package atbridgetest;

// Runs one suite: java -Xcheck:jni atbridgetest.Main <suite> [arguments].
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
        case "frame": FrameSuite.run(); break;
        case "life": LifeSuite.run(args[1]); break;
        case "reload": ReloadSuite.run(); break;
        case "creds": CredentialSuite.run(args[1]); break;
        case "broker": BrokerSuite.run(args[1], args[2], args[3]); break;
        case "conn": ConnectionSuite.run(args[1]); break;
        case "registry": RegistrySuite.run(args[1], args[2]); break;
        case "uuid": UuidSuite.run(args[1]); break;
        case "admin": AdminSuite.run(args[1]); break;
        case "random": RandomSuite.run(args[1], Long.parseLong(args[2]), Integer.parseInt(args[3])); break;
        case "bench": BenchSuite.run(args[1]); break;
        default: throw new IllegalArgumentException(args[0]);
        }
        Check.done();
    }
}
