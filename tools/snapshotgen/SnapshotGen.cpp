#include "SnapshotGen.h"

namespace {

std::string cluster_name(int i) { return "c" + std::to_string(i); }

// Group j of service s runs on a cluster of its own among the service's
// neighbours, so every service spans several clusters.
int cluster_of(const SnapshotShape& shape, int service, int j) { return (service + j) % shape.clusters; }

std::string fq_group(const SnapshotShape& shape, int service, int j, int group)
{
    return cluster_name(cluster_of(shape, service, j)) + ":g" + std::to_string(group);
}

void separator(std::string& out, bool& first)
{
    if (!first)
        out += ",\n";
    first = false;
}

}  // namespace

std::string make_snapshot(const SnapshotShape& shape)
{
    const int per_service = shape.services > 0 ? (shape.groups + shape.services - 1) / shape.services : 0;
    std::string out;
    out.reserve(static_cast<size_t>(shape.groups) * 200 + 4096);
    out += "{\"TargetClusterName\" : \"" + cluster_name(shape.local_cluster) + "\",\n";
    out += "\"TargetClusterAddress\" : \"198.51.100.1\",\n\"Snapshot\" : {\n\"Clusters\" : [";
    bool first = true;
    for (int c = 0; c < shape.clusters; c++) {
        separator(out, first);
        out += "{\"ClusterUUID\" : \"uuid-" + cluster_name(c) + "\", \"Name\" : \"" + cluster_name(c) +
               "\", \"ClusterType\" : \"TAQ\", \"TcpPort\" : 14141}";
    }
    out += "],\n\"VirtualMachines\" : [";
    first = true;
    for (int c = 0; c < shape.clusters; c++) {
        separator(out, first);
        out += "{\"Id\" : \"vm-" + cluster_name(c) + "\", \"Name\" : \"dc:vm-" + cluster_name(c) +
               "\", \"Platform\" : \"kvm\", \"Type\" : \"VM\"}";
    }
    out += "],\n\"Hosts\" : [";
    first = true;
    for (int c = 0; c < shape.clusters; c++)
        for (int n = 0; n < 2; n++) {
            separator(out, first);
            std::string ip = "198.51.100." + std::to_string((c * 2 + n) % 250 + 2);
            out += "{\"ClusterUUID\" : \"uuid-" + cluster_name(c) + "\", \"NodeName\" : \"" + cluster_name(c) + "n" +
                   std::to_string(n) + "\", \"IPAddresses\" : [\"" + ip + "\"]";
            if (n == 0)
                out += ", \"HostID\" : \"host-" + cluster_name(c) + "\", \"VirtualMachineID\" : \"vm-" +
                       cluster_name(c) + "\"";
            out += "}";
        }
    out += "],\n\"ServiceGroups\" : [";
    first = true;
    for (int g = 0; g < shape.groups; g++) {
        int s = g / per_service, j = g % per_service;
        separator(out, first);
        out += "{\"ClusterName\" : \"" + cluster_name(cluster_of(shape, s, j)) + "\", \"GroupName\" : \"g" +
               std::to_string(g) + "\", \"ID\" : \"" + std::to_string(g) + "\"}";
    }
    out += "],\n\"QuillonServices\" : [";
    first = true;
    for (int s = 0; s < shape.services; s++) {
        separator(out, first);
        out += "{\"Name\" : \"svc" + std::to_string(s) + "\", \"ControllerCluster\" : \"" +
               cluster_name(s % shape.clusters) + "\", \"ServiceGroupList\" : [";
        for (int j = 0; j < per_service && s * per_service + j < shape.groups; j++) {
            if (j > 0)
                out += ", ";
            out += "\"" + fq_group(shape, s, j, s * per_service + j) + "\"";
        }
        out += "]}";
    }
    out += "],\n\"Dependencies\" : [";
    first = true;
    for (int s = 0; shape.dependencies && s < shape.services; s++)
        for (int j = 1; j < per_service && s * per_service + j < shape.groups; j++) {
            separator(out, first);
            int g = s * per_service + j;
            out += "{\"ParentSG\" : \"" + fq_group(shape, s, j - 1, g - 1) + "\", \"ChildSG\" : \"" +
                   fq_group(shape, s, j, g) + "\", \"FaultPolicy\" : \"firm\"}";
        }
    out += "]}}\n";
    return out;
}
