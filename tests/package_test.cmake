# Installs the current build tree into a scratch prefix, then configures, builds and runs the
# consumer project against that install (CMake package and pkg-config).
# Variables: BUILD_DIR, CONSUMER_DIR, WORK_DIR, LIBDIR, CXX_COMPILER, GENERATOR, SANITIZE.
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# A library built with sanitizers needs their runtime first in the program, so the consumer is
# built with the same flags.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags}
    -DCMAKE_PREFIX_PATH=${prefix} -DTolmCaf_DIR=${prefix}/${LIBDIR}/cmake/TolmCaf
    -DTOLMCAF_PREFIX=${prefix} -DTOLMCAF_PKGCONFIG_DIR=${prefix}/${LIBDIR}/pkgconfig)
run(${CMAKE_COMMAND} --build ${consumer_build})

# Both programs must load the installed library, not the one in the build tree.
foreach(program consumer consumer_pkgconfig)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR}
      ${consumer_build}/${program} ${consumer_build}/${program}.caf)
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
