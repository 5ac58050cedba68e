// A stable view of a group's waiting subtasks: ending one subtask may end
// others (and change the group's list) while the list is being walked.
#pragma once
#include <vector>

#include "VList.h"

#include "Subtask.h"

inline std::vector<Subtask*> waiting_subtasks(VList* list)
{
    std::vector<Subtask*> out;
    for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next())
        out.push_back(static_cast<Subtask*>(v->getobject()));
    return out;
}

inline bool still_waiting(VList* list, Subtask* subtask)
{
    for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next())
        if (static_cast<Subtask*>(v->getobject()) == subtask)
            return true;
    return false;
}
