# Configuring against a QCoro other than the pinned one stops, naming both versions and where the
# other one is: a machine with Debian's older QCoro must not build, unnoticed, a program that no
# shop runs.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPINNED=0.12.0 -P qcoro_pin.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(other "${WORK_DIR}/qcoro-0.8")
# Enough of a QCoro for the project to configure if nothing checked the version.
file(WRITE "${other}/lib/cmake/QCoro6/QCoro6Config.cmake" [=[
foreach(component Core Network)
  set(QCoro6${component}_VERSION 0.8.0)
  if(NOT TARGET QCoro6::${component})
    add_library(QCoro6::${component} INTERFACE IMPORTED)
  endif()
endforeach()
]=])
file(WRITE "${other}/lib/cmake/QCoro6/QCoro6ConfigVersion.cmake"
  "set(PACKAGE_VERSION 0.8.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DBALCOR_QCORO_PREFIX=${other}" -DBALCOR_TESTS=OFF -DBALCOR_TOOLS=OFF -DBALCOR_BENCH=OFF
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
# CMake wraps a message's lines.
string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
if(status EQUAL 0)
  message(FATAL_ERROR "the project configured against QCoro 0.8.0")
endif()
string(REPLACE "." "\\." pinned "${PINNED}")
if(NOT errors MATCHES "QCoro6 0\\.8\\.0 found in [^ ]*/qcoro-0\\.8/lib/cmake/QCoro6, .* QCoro ${pinned},")
  message(FATAL_ERROR "configuring stopped, but not saying why: ${errors}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
