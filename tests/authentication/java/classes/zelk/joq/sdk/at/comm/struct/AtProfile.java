package zelk.joq.sdk.at.comm.struct;

public class AtProfile {
    public String home;
    public String data;
    public String catalog;
    public String libPath;

    public AtProfile(String home, String data, String catalog, String libPath) {
        this.home = home;
        this.data = data;
        this.catalog = catalog;
        this.libPath = libPath;
    }

    public String getYubHomeDir() {
        return home;
    }

    public String getYubDataDir() {
        return data;
    }

    public String getYubCatalogDir() {
        return catalog;
    }

    public String getYubUseLibPath() {
        return libPath;
    }
}
