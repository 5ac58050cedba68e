// One cluster's daemon in namespaces of its own, inside the sandbox of
// ZebdSandbox.h: a holder process owns a mount and a network namespace, and
// the node's own copies of the daemon's directories are bound over the usual
// paths there. Nodes reach each other through veth pairs on a bridge.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "ZebdSandbox.h"

namespace zebdtest {

// Inside each node: the daemon's library profile (zeb.conf yub_data_dir).
extern const char* const NODE_PROFILE;

struct ClusterNode {
    std::string name;
    std::string uuid;
    std::string node_name;
    std::string addr;
    std::string root;  // the node's files, seen from the test
    pid_t holder = -1;
    Daemon daemon;

    // An nsenter command line into the node's mount and/or network namespace.
    std::vector<std::string> enter(bool mounts, bool net) const;
    std::string accessLog() const;
    // A POST of body to the node's secure port from inside its network,
    // under the cluster's own identity as the command-line programs present
    // it: the reply's body, empty when none came.
    std::string postAsCluster(const std::string& body) const;
};

// Creates the node's files (zeb.conf with zeb_conf_extra lines added, the
// web server's settings and zebmain) and its namespaces.
bool prepareNode(ClusterNode& n, const std::string& zeb_conf_extra, const std::string& zebmain);
// Kills the node's daemon and holder and removes its files.
void removeNode(ClusterNode& n);
// Joins the nodes to a bridge in the test's namespace (which gets
// bridge_addr/24 when given), each through a veth pair with its address/24.
bool connectNodes(const std::vector<ClusterNode*>& nodes, const std::string& bridge, const std::string& bridge_addr,
                  std::string* error);
// zebcred in the node's mounts (its profile where its daemon looks) and the
// test's network (where the broker listens): its status, output in *out.
int obtainNodeCredential(const ClusterNode& n, int broker_port, const std::string& root_sha1,
                         const std::string& password, std::string* out);
// zebcred for a client profile in the test's own mounts and network: its
// status, output in *out.
int obtainProfileCredential(const std::string& uuid, const std::string& profile, int broker_port,
                            const std::string& root_sha1, const std::string& password, std::string* out);

// The users of the stand-in broker's config.json, one credential per uuid.
std::string brokerUsers(const std::vector<std::string>& uuids, std::string (*password_of)(const std::string&));
// An HTTP request posting body to /ZEB, as a secure client sends it.
std::string zebPost(const std::string& body);

// The clusters of the three-node tests and their addresses.
extern const char* const NORTH_UUID;
extern const char* const EAST_ADDR;
extern const char* const WEST_ADDR;
extern const char* const NORTH_ADDR;
// The same snapshot on every node, local naming itself the target: service
// "shop" of east:web on west:app on north:db, controlled by east with
// backup as its second controller. What `more` holds is appended to each
// list, each entry led by ",\n   ".
struct SnapshotMore {
    std::string clusters, hosts, groups, services;
};
std::string chainOfThree(const std::string& local, const std::string& backup, const SnapshotMore& more = {});


struct NodeRun {
    int status = -1;
    std::string out;
};
// A program run on the node's own host (its mounts and network, the real
// library, the node's local name).
NodeRun runOnNode(const ClusterNode& n, const std::string& program, const std::vector<std::string>& args);

}  // namespace zebdtest
