package zelk.joq.sdk.at.comm.struct;

public class AtPrincipalDetails {
    public String fullName;
    public String comment;
    public AtUserId id;
    public int locked;
    public String[] groups;

    public AtPrincipalDetails(String fullName, String comment, AtUserId id, int locked, String[] groups) {
        this.fullName = fullName;
        this.comment = comment;
        this.id = id;
        this.locked = locked;
        this.groups = groups;
    }
}
