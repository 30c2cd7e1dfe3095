# Configures and builds examples/consumer as a project of its own that adds the vesk source tree
# with add_subdirectory, as a user's program would. Run with cmake -P and
#   -DSOURCE=<examples/consumer> -DBINARY=<build folder> -DVESK_DIR=<vesk source tree>
#   -DGENERATOR=<generator> -DMAKE_PROGRAM=<make tool> -DCXX=<C++ compiler> -DCC=<C compiler>
#   -DBUILD_TYPE=<build type> -DBITLENGTH=<the uniform field's width>
foreach(var SOURCE BINARY VESK_DIR GENERATOR CXX CC BITLENGTH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_consumer.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE Release)
endif()
# The consumer's Release build sets NDEBUG for the vesk code it compiles, which a plain assert in
# vesk's library code would lose there: its checks are VESK_ASSERT (utils/check.h).
file(GLOB_RECURSE vesk_code ${VESK_DIR}/src/*.h ${VESK_DIR}/src/*.cpp)
set(plain_assert "(^|[^A-Za-z0-9_])assert[ \t]*\\(")
set(plain_asserts "")
foreach(path IN LISTS vesk_code)
  file(STRINGS ${path} lines REGEX "${plain_assert}")
  file(RELATIVE_PATH name ${VESK_DIR} ${path})
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND plain_asserts "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(plain_asserts)
  message(FATAL_ERROR "vesk's library code uses a plain assert, which NDEBUG turns off in a program's own "
                      "build; use VESK_ASSERT from utils/check.h:${plain_asserts}")
endif()

# Half the cores: the rest of the test suite runs beside this build.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR jobs "(${cores} + 1) / 2")

set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DVESK_DIR=${VESK_DIR} -DVESK_BITLENGTH=${BITLENGTH})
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
