# Stand-ins of the host configuration, the access-list writer and the
# transport, for the business-object tests and fuzz targets. The host
# configuration and the access-list writer keep their stand-ins also now that
# the real ones exist: each of those is a target of its own that only the
# programs link.
# Sets ZEB_BUSINESS_DOUBLES (sources) and ZEB_BUSINESS_DOUBLES_DIR.
# ZEB_TRANSPORT_DOUBLE is the recording transport, which the business-object
# tests link explicitly: they check what was posted, not what went out.
set(ZEB_BUSINESS_DOUBLES_DIR ${CMAKE_SOURCE_DIR}/tests/common/doubles)
set(ZEB_BUSINESS_DOUBLES
  ${ZEB_BUSINESS_DOUBLES_DIR}/Recorder.cpp
  ${ZEB_BUSINESS_DOUBLES_DIR}/GroupPlanningDoubles.cpp
  ${ZEB_BUSINESS_DOUBLES_DIR}/HostConfigDouble.cpp
  ${ZEB_BUSINESS_DOUBLES_DIR}/ZEBSecurityDouble.cpp)
set(ZEB_TRANSPORT_DOUBLE ${ZEB_BUSINESS_DOUBLES_DIR}/TransportDouble.cpp)
