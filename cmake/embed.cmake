# embed_text(<out-var> <symbol> <file> [<name>]): generates a source file defining
#   extern const std::string_view <symbol>;
# holding the file's bytes unchanged, and appends its path to <out-var>. <name> tells apart
# the generated files of one symbol embedded twice (default: the symbol).
function(embed_text out_var symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(name "${symbol}")
  if(ARGC GREATER 3)
    set(name "${ARGV3}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed-run.cmake"
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/embed-run.cmake"
    VERBATIM)
  set(${out_var} ${${out_var}} "${out}" PARENT_SCOPE)
endfunction()
