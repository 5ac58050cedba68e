// The actions a fault policy hands a child's fault or recovery to; each acts
// on the parent group. One shared instance of each.
#pragma once
#include "FaultPolicy.h"

class ActionTemplate {
public:
    virtual ~ActionTemplate() {}
    virtual void dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event) = 0;

    // The singleton of the action, made on first request; none for other values.
    static ActionTemplate* create(Action action);
    static void init() {}
    static void destroy();

private:
    static ActionTemplate* action_offline;
    static ActionTemplate* action_online;
    static ActionTemplate* action_restart;
    static ActionTemplate* action_none;
};

class NoAction : public ActionTemplate {
public:
    void dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event) override;
};

class OfflineAction : public ActionTemplate {
public:
    void dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event) override;
};

class OnlineAction : public ActionTemplate {
public:
    void dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event) override;
};

class RestartAction : public ActionTemplate {
public:
    void dispatch(ServiceGroup* parent, ServiceGroup* child, SGEvent event) override;
};
