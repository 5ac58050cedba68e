package zelk.joq.sdk.at.comm.struct;

public class AtAuthInfo {
    public AtUserInfo user;
    public AtBrokerInfo broker;
    public java.util.function.Function<String, String> answer;

    public AtAuthInfo(AtUserInfo user, AtBrokerInfo broker, java.util.function.Function<String, String> answer) {
        this.user = user;
        this.broker = broker;
        this.answer = answer;
    }

    public AtUserInfo getUserInfo() {
        return user;
    }

    public AtBrokerInfo getBrokerInfo() {
        return broker;
    }

    public final java.util.List<String> prompts = new java.util.ArrayList<>();

    // Called by the library (through the binding) with each prompt.
    public String authCallBack(String prompt) {
        prompts.add(prompt);
        return answer == null ? null : answer.apply(prompt);
    }
}
