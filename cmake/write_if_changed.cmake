# write_if_changed(<file> <content>): writes the generated source only when its
# content differs, so an unchanged input does not rebuild what compiles it.
function(write_if_changed output content)
  if(EXISTS "${output}")
    file(READ "${output}" previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${content}")
endfunction()
