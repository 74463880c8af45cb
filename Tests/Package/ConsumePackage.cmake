# cmake -P script: installs the build tree into a fresh prefix, moves the prefix elsewhere, then
# configures, builds and runs a consumer project against the moved prefix and runs the installed
# tool from it. A moved install must still run (relative RUNPATH, relocatable package files).
#
# Variables: BUILD_DIR, SOURCE_DIR (the consumer project), WORK_DIR, GENERATOR, CXX_COMPILER,
# CXX_FLAGS, EXE_LINKER_FLAGS, BUILD_TYPE, VERSION.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE Status OUTPUT_VARIABLE Out ERROR_VARIABLE Err)
  if(NOT Status EQUAL 0)
    message(FATAL_ERROR "failed (${Status}): ${ARGV}\n${Out}\n${Err}")
  endif()
  set(RUN_OUTPUT "${Out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/demos)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staged)
file(RENAME ${WORK_DIR}/staged ${WORK_DIR}/moved)
set(Prefix ${WORK_DIR}/moved)

foreach(Expected
    bin/localreplay
    include/LocalFileNetworkReplayStreaming/CoreMinimal.h
    include/LocalFileNetworkReplayStreaming/NetworkReplayStreaming.h
    include/LocalFileNetworkReplayStreaming/LocalFileNetworkReplayStreaming.h
    lib/libLocalFileNetworkReplayStreaming.so
    lib/cmake/LocalFileNetworkReplayStreaming/LocalFileNetworkReplayStreamingConfig.cmake
    lib/cmake/LocalFileNetworkReplayStreaming/LocalFileNetworkReplayStreamingConfigVersion.cmake)
  if(NOT EXISTS ${Prefix}/${Expected})
    message(FATAL_ERROR "the install lacks ${Expected}")
  endif()
endforeach()
string(REGEX MATCH "^[0-9]+" Major "${VERSION}")
foreach(Library HostCore HostNetworkReplayStreaming LocalFileNetworkReplayStreaming)
  if(NOT EXISTS ${Prefix}/lib/lib${Library}.so.${Major})
    message(FATAL_ERROR "lib${Library} is installed without its SONAME file lib${Library}.so.${Major}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${Prefix}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer ${WORK_DIR}/demos)
message(STATUS "${RUN_OUTPUT}")

# The tool finds its libraries and loads the module by name from the moved prefix.
run(${Prefix}/bin/localreplay --version)
if(NOT RUN_OUTPUT MATCHES "^localreplay ${VERSION} ")
  message(FATAL_ERROR "the installed tool reports '${RUN_OUTPUT}', not version ${VERSION}")
endif()
run(${Prefix}/bin/localreplay --demo-dir ${WORK_DIR}/demos record moved-install --duration 2s)
run(${Prefix}/bin/localreplay --demo-dir ${WORK_DIR}/demos verify moved-install)
message(STATUS "the installed tool ran from ${Prefix}")
