# Runs the build-information script as the build does and checks the header it writes:
#   cmake -DSCRIPT=<cmake/KalvoBuildInfo.cmake> -DWORK=<scratch folder> -P BuildInfoScript.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(header "${WORK}/KalvoBuildInfo.h")

function(write_header source build_number)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DOUTPUT=${header} -DVERSION=3.2 -DSOURCE_DIR=${source}
                          -DBUILD_NUMBER=${build_number} -P "${SCRIPT}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the script failed: ${status}")
  endif()
endfunction()

function(expect_build expected)
  file(READ "${header}" text)
  if(NOT text MATCHES "version\\[\\] = \"3\\.2\"")
    message(FATAL_ERROR "no version in:\n${text}")
  endif()
  if(NOT text MATCHES "build\\[\\] = \"${expected}\"")
    message(FATAL_ERROR "build is not \"${expected}\" in:\n${text}")
  endif()
endfunction()

# A given build number wins; what cannot stand in a string literal is dropped.
write_header("${WORK}" "4\"2 1")
expect_build("421")

# Outside a checkout and without a number: "local", never empty.
write_header("${WORK}/no-checkout" "")
expect_build("local")

# Unchanged contents leave the file alone, so nothing that includes it recompiles.
file(TIMESTAMP "${header}" before "%s")
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.1)
write_header("${WORK}/no-checkout" "")
file(TIMESTAMP "${header}" after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the header was rewritten with the same contents")
endif()
