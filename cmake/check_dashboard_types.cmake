# Fails the build when web/src/records.ts is not what the gateway's record
# tables give (the dashboard would be type-checked against records the
# gateway does not send). Run as
#   cmake -DGENERATED=<written> -DCOMMITTED=<web/src/records.ts> -DSTAMP=<file> -P check_dashboard_types.cmake
file(READ "${GENERATED}" generated)
set(committed "")
if(EXISTS "${COMMITTED}")
  file(READ "${COMMITTED}" committed)
endif()
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR
    "${COMMITTED} does not match the gateway's record tables.\n"
    "The tables' version is ${GENERATED}. Take it with\n"
    "  cmake --build <this build folder> --target dashboard_types_update\n"
    "then build again (the dashboard's type check shows the views that no longer fit) and commit the file.")
endif()
file(TOUCH "${STAMP}")
