# Stand-ins of the object cache, the host configuration
# and the transport, for the business-object tests and fuzz target, until
# their own sources exist: each stand-in drops out once the real file is there.
# Sets ZEB_BUSINESS_DOUBLES (sources) and ZEB_BUSINESS_DOUBLES_DIR.
# ZEB_TRANSPORT_DOUBLE is the recording transport, which the business-object
# tests link explicitly: they check what was posted, not what went out.
set(ZEB_BUSINESS_DOUBLES_DIR ${CMAKE_SOURCE_DIR}/tests/common/doubles)
set(ZEB_BUSINESS_DOUBLES
  ${ZEB_BUSINESS_DOUBLES_DIR}/Recorder.cpp
  ${ZEB_BUSINESS_DOUBLES_DIR}/GroupPlanningDoubles.cpp)
foreach(pair
    "HostConfigDouble.cpp|src/lib/commoncmd/HostConfig.cpp"
    "ZEBSecurityDouble.cpp|src/lib/security/ZEBSecurity.cpp")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 double)
  list(GET parts 1 real)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${real})
    list(APPEND ZEB_BUSINESS_DOUBLES ${ZEB_BUSINESS_DOUBLES_DIR}/${double})
  endif()
endforeach()
set(ZEB_TRANSPORT_DOUBLE ${ZEB_BUSINESS_DOUBLES_DIR}/TransportDouble.cpp)
