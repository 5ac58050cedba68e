package zelk.joq.sdk.at.comm.struct;

public class AtPluginAttributesEx {
    public String file;
    public String name;
    public AtDomainInfo[] domains;
    public AtGenericAttribute[] attributes;

    public AtPluginAttributesEx(String file, String name, AtDomainInfo[] domains, AtGenericAttribute[] attributes) {
        this.file = file;
        this.name = name;
        this.domains = domains;
        this.attributes = attributes;
    }
}
