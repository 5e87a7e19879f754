# cv_warnings(<target>): the project's warning flags; errors when CV_WERROR.
function(cv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-format-nonliteral
    -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(CV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
