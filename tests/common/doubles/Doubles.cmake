# Stand-ins of the business services, the host configuration
# and the transport, for the business-object tests and fuzz target, until
# their own sources exist: each stand-in drops out once the real file is there.
# Sets ZEB_BUSINESS_DOUBLES (sources) and ZEB_BUSINESS_DOUBLES_DIR.
set(ZEB_BUSINESS_DOUBLES_DIR ${CMAKE_SOURCE_DIR}/tests/common/doubles)
set(ZEB_BUSINESS_DOUBLES
  ${ZEB_BUSINESS_DOUBLES_DIR}/Recorder.cpp
  ${ZEB_BUSINESS_DOUBLES_DIR}/GroupPlanningDoubles.cpp)
foreach(pair
    "QuillonServiceRolesDouble.cpp|src/lib/common/QuillonServiceRoles.cpp"
    "QuillonServiceHeartbeatDouble.cpp|src/lib/common/QuillonServiceHeartbeat.cpp"
    "QuillonServiceStartDouble.cpp|src/lib/common/QuillonServiceStart.cpp"
    "QuillonServicePrecheckDouble.cpp|src/lib/common/QuillonServicePrecheck.cpp"
    "QuillonServicePlanDouble.cpp|src/lib/common/QuillonServicePlan.cpp"
    "TaskDouble.cpp|src/lib/common/Task.cpp"
    "VirtualMachineDouble.cpp|src/lib/common/VirtualMachine.cpp"
    "HostConfigDouble.cpp|src/lib/commoncmd/HostConfig.cpp"
    "TransportDouble.cpp|src/lib/httpc/HTTPTransport.cpp"
    "ZEBSecurityDouble.cpp|src/lib/security/ZEBSecurity.cpp")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 double)
  list(GET parts 1 real)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${real})
    list(APPEND ZEB_BUSINESS_DOUBLES ${ZEB_BUSINESS_DOUBLES_DIR}/${double})
  endif()
endforeach()
