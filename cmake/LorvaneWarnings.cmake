# Warnings for the project's own targets; third-party code is built without them.
function(lorvane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(LORVANE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
