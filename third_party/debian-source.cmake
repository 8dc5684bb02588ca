# Unpacks a Debian source package fetched by fetch-sources.sh into the build
# tree and applies the project's own patches on top of Debian's.
#
# lorvane_unpack_debian_source(<out-var> NAME <package> VERSION <debian version>
#     ORIG <orig tarball> SHA256 <hash> PATCHES <patch>...)
# sets <out-var> to the unpacked source tree. A tree that was unpacked before
# from the same package and the same patches is reused, so configuring an
# existing build dir costs nothing; changing a patch unpacks afresh.

set(LORVANE_DOWNLOADS_DIR ${CMAKE_CURRENT_LIST_DIR}/_downloads)

function(lorvane_unpack_debian_source out_var)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;VERSION;ORIG;SHA256" "PATCHES")
    set(dsc ${LORVANE_DOWNLOADS_DIR}/${arg_NAME}_${arg_VERSION}.dsc)
    set(orig ${LORVANE_DOWNLOADS_DIR}/${arg_ORIG})
    if(NOT EXISTS ${dsc} OR NOT EXISTS ${orig})
        message(FATAL_ERROR
            "The source package ${arg_NAME} ${arg_VERSION} is missing from ${LORVANE_DOWNLOADS_DIR}.\n"
            "Run scripts/setup.sh or third_party/fetch-sources.sh to fetch it, then configure again.")
    endif()
    file(SHA256 ${orig} orig_hash)
    if(NOT orig_hash STREQUAL arg_SHA256)
        message(FATAL_ERROR
            "${orig} has SHA-256 ${orig_hash}, expected ${arg_SHA256}.\n"
            "Delete it and run scripts/setup.sh or third_party/fetch-sources.sh to fetch it again.")
    endif()

    # The stamp records what the tree was made from.
    set(stamp_text "${arg_NAME} ${arg_VERSION} ${orig_hash}\n")
    foreach(patch IN LISTS arg_PATCHES)
        file(SHA256 ${patch} patch_hash)
        string(APPEND stamp_text "${patch} ${patch_hash}\n")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dsc} ${arg_PATCHES})

    set(base ${CMAKE_BINARY_DIR}/_sources)
    set(tree ${base}/${arg_NAME}-${arg_VERSION})
    set(stamp ${tree}.stamp)
    set(${out_var} ${tree} PARENT_SCOPE)
    if(EXISTS ${stamp} AND IS_DIRECTORY ${tree})
        file(READ ${stamp} old_stamp)
        if(old_stamp STREQUAL stamp_text)
            return()
        endif()
    endif()

    find_program(LORVANE_DPKG_SOURCE dpkg-source REQUIRED)
    find_program(LORVANE_PATCH patch REQUIRED)
    message(STATUS "Unpacking ${arg_NAME} ${arg_VERSION}")
    file(REMOVE_RECURSE ${tree} ${stamp})
    file(MAKE_DIRECTORY ${base})
    execute_process(
        COMMAND ${LORVANE_DPKG_SOURCE} --no-copy -x ${dsc} ${tree}
        WORKING_DIRECTORY ${base}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        # Debian's own patches are wanted, not required: fall back to the plain
        # upstream tree when they no longer apply.
        message(WARNING "Debian's patches of ${arg_NAME} did not apply; using the upstream sources:\n${output}")
        file(REMOVE_RECURSE ${tree})
        execute_process(
            COMMAND ${LORVANE_DPKG_SOURCE} --no-copy --skip-patches -x ${dsc} ${tree}
            WORKING_DIRECTORY ${base}
            RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "Unpacking ${dsc} failed:\n${output}")
        endif()
    endif()

    foreach(patch IN LISTS arg_PATCHES)
        execute_process(
            COMMAND ${LORVANE_PATCH} -p1 --forward --batch --no-backup-if-mismatch -i ${patch}
            WORKING_DIRECTORY ${tree}
            RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            file(REMOVE_RECURSE ${tree})
            message(FATAL_ERROR "The patch ${patch} does not apply to ${arg_NAME} ${arg_VERSION}:\n${output}")
        endif()
    endforeach()
    file(WRITE ${stamp} "${stamp_text}")
endfunction()
