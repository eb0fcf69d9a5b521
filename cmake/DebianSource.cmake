# debian_source(<package> <out-var>): unpacks Debian's source package into the
# shared cache (once) and sets <out-var> to its folder.
function(debian_source pkg out)
  execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/cmake/debian-source.sh" "${pkg}"
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "could not fetch the Debian source package ${pkg}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
