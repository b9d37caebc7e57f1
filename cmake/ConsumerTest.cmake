# Installs the built project into a scratch prefix, then configures, builds and runs the
# consumer example against it: proof that another CMake project can use the libraries.
set(prefix "${WORK}/prefix")
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}/examples/consumer" -B "${WORK}/consumer"
                        -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}"
                        "-DCMAKE_CXX_COMPILER=${COMPILER}"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/consumer" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND "${WORK}/consumer/hello" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                TIMEOUT 60)
message(STATUS "${out}")
if(rc OR NOT out STREQUAL "bob got hello from alice\n")
  message(FATAL_ERROR "the consumer did not run as expected: ${rc}")
endif()
