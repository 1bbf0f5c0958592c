# Installs the build tree into a scratch prefix and imports the module from there with nothing
# but its install directory on the path (-P keeps the working directory off it): it must find
# the installed library through its RPATH.
# Variables: BUILD_DIR, WORK_DIR, PYTHON, MODULE_DIR (relative to the prefix).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed: ${result}")
endif()
set(check [=[
import sys, tolmcaf
prefix = sys.argv[1]
assert tolmcaf.__file__.startswith(prefix), tolmcaf.__file__
libraries = [line.split()[-1] for line in open("/proc/self/maps") if "libTolmCaf" in line]
assert libraries and all(path.startswith(prefix) for path in libraries), libraries
try:
    tolmcaf.open(prefix + "/missing.caf")
except tolmcaf.CafError as error:
    assert "Not a Caf file" in str(error), error
else:
    raise AssertionError("no CafError")
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${MODULE_DIR}
                ${PYTHON} -P -c "${check}" ${prefix} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed module does not import: ${result}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
