// The periodic job that pings every node address of a cluster until the
// peer daemon there answered and the cluster has a last working address, and
// a cluster out of contact until anything arrives from it.
#pragma once
#include "ZEBScheduledTask.h"

class Cluster;

class ClusterPing : public ZEBScheduledTask {
public:
    ClusterPing(Cluster* cluster, const char* job_name);
    ~ClusterPing() override;

    void execute() override;
    bool complete() override;
    const char* obj_name() override { return _obj_name; }

private:
    Cluster* clus;  // borrowed: the cluster sweep removes the job first
    char* _obj_name;
};
