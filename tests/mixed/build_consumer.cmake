# Configures and builds examples/consumer as a project of its own that adds the vesk source tree
# with add_subdirectory, as a user's program would. Run with cmake -P and
#   -DSOURCE=<examples/consumer> -DBINARY=<build folder> -DVESK_DIR=<vesk source tree>
#   -DGENERATOR=<generator> -DMAKE_PROGRAM=<make tool> -DCXX=<C++ compiler> -DCC=<C compiler>
#   -DBUILD_TYPE=<build type>
foreach(var SOURCE BINARY VESK_DIR GENERATOR CXX CC)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_consumer.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE Release)
endif()
# Half the cores: the rest of the test suite runs beside this build.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR jobs "(${cores} + 1) / 2")

set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DVESK_DIR=${VESK_DIR})
if(MAKE_PROGRAM)
  list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
execute_process(COMMAND ${configure} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # A folder left by an earlier configuration with other settings: start afresh once.
  file(REMOVE_RECURSE ${BINARY})
  execute_process(COMMAND ${configure} RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the consumer project failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel ${jobs} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the consumer project failed")
endif()
