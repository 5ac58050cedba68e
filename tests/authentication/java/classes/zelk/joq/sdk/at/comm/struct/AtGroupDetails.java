package zelk.joq.sdk.at.comm.struct;

public class AtGroupDetails {
    public String fullName;
    public String comment;
    public AtGroupId id;

    public AtGroupDetails(String fullName, String comment, AtGroupId id) {
        this.fullName = fullName;
        this.comment = comment;
        this.id = id;
    }
}
