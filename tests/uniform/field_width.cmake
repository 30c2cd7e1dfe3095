# The field width is a cache variable of the configure step: a value outside 32..41 stops it with a
# message naming the value, and a value inside reaches uniform_globals' compilation. Run with
# cmake -P and -DVESK_DIR=<source tree> -DBINARY=<scratch folder> -DGENERATOR=<generator>
#   -DCXX=<C++ compiler> -DCC=<C compiler>
foreach(var VESK_DIR BINARY GENERATOR CXX CC)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "field_width.cmake needs -D${var}=...")
  endif()
endforeach()

function(configure width result_var output_var)
  set(dir ${BINARY}/${width})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${VESK_DIR} -B ${dir} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
                          -DCMAKE_C_COMPILER=${CC} -DVESK_BITLENGTH=${width} -DVESK_BUILD_TESTS=OFF
                          -DVESK_BUILD_BENCHMARKS=OFF -DVESK_BUILD_EXAMPLES=OFF -DVESK_BUILD_ATTESTATION_SERVER=OFF
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(width 31 42 4x)
  configure(${width} result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "VESK_BITLENGTH=${width} was taken")
  endif()
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(NOT output MATCHES "VESK_BITLENGTH is '${width}': the uniform interface's prime field has 32 to 41 bits")
    message(FATAL_ERROR "VESK_BITLENGTH=${width} stopped the configure step without naming it:\n${output}")
  endif()
endforeach()

configure(33 result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "VESK_BITLENGTH=33 was refused:\n${output}")
endif()
file(READ ${BINARY}/33/compile_commands.json commands)
string(REGEX MATCH "-DVESK_BITLENGTH=([0-9]+)[^\n]*uniform_globals\\.dir/uniform_globals\\.cpp" match "${commands}")
if(NOT CMAKE_MATCH_1 STREQUAL "33")
  message(FATAL_ERROR "uniform_globals is not compiled with VESK_BITLENGTH=33: '${match}'")
endif()
file(REMOVE_RECURSE ${BINARY})
