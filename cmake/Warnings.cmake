# Warning flags shared by every target of ours.
function(quorlin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  if(QUORLIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
