// A business configuration (zebmain.json) of a given size, for load
// measurements and for trying a daemon against a large picture.
#pragma once
#include <string>

struct SnapshotShape {
    int clusters = 50;
    int groups = 100000;
    int services = 10000;   // the groups are spread evenly over the services
    bool dependencies = true;  // a chain through the groups of each service
    int local_cluster = 0;  // index of the cluster named by "TargetClusterName"
};

// The JSON text of the configuration: clusters "c<i>" (uuid "uuid-c<i>")
// with two nodes each, one machine per cluster, groups "g<i>", services
// "svc<i>" each controlled by one of its clusters.
std::string make_snapshot(const SnapshotShape& shape);
