# Builds the layer probe twice from scratch: including a header the library
# may see it must build, and including one of a higher layer it must fail
# because that header is not found, so that it cannot fail for another reason.
function(build_probe target objects result_var output_var)
  file(REMOVE ${objects})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

build_probe(${ALLOWED_TARGET} "${ALLOWED_OBJECTS}" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The probe including ${ALLOWED_HEADER} does not build:\n${output}")
endif()
message(STATUS "The probe including ${ALLOWED_HEADER} builds.")

build_probe(${FORBIDDEN_TARGET} "${FORBIDDEN_OBJECTS}" result output)
if(result EQUAL 0)
  message(FATAL_ERROR "The probe including ${FORBIDDEN_HEADER} builds.")
endif()
string(FIND "${output}" "${FORBIDDEN_HEADER}: No such file" missing)
if(missing EQUAL -1)
  message(FATAL_ERROR "The probe including ${FORBIDDEN_HEADER} fails for another reason:\n${output}")
endif()
message(STATUS "The probe including ${FORBIDDEN_HEADER} fails: the header is not found.")
