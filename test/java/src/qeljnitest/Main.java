package qeljnitest;

/**
 * Scenarios of the Java binding, run in the dut namespace against a UDP
 * echo on the peer: Main SCENARIO DUT_IP PEER_IP ECHO_PORT GROUP.
 * Exit status 0 when every check held, 1 on a failed check, 3 on a step
 * that did not finish.
 */
public final class Main {
    public static void main(String[] args) throws Exception {
        Kit k = new Kit(args[1], args[2], Integer.parseInt(args[3]), args[4]);
        try {
            switch (args[0]) {
                case "basics": Basics.run(k); break;
                case "badargs": BadArgs.run(k); break;
                case "tables": Tables.run(k); break;
                case "selectors": Selectors.run(k); break;
                case "queuelimit": QueueLimit.run(k); break;
                case "threads": Threads.run(k); break;
                case "firstcalls": FirstCalls.run(k); break;
                default: throw new AssertionError("no scenario " + args[0]);
            }
        } catch (AssertionError e) {
            System.out.flush();
            System.err.println("FAIL: " + e.getMessage());
            e.printStackTrace();
            System.exit(1);
        }
        System.out.println("PASS " + args[0]);
        System.out.flush();
        System.exit(0);
    }
}
