# Install rules and the exported package: the shared library (target lorvane::barcode), the
# project's zbar build, the public headers, the model set, the command-line host, licences, a
# CMake package (find_package(lorvane_barcode)) and a pkg-config file (lorvane_barcode.pc).
#
# Everything installed finds its neighbours relative to itself, so a prefix can be moved and the
# build tree removed: the library looks for liblorvane_zbar beside it ($ORIGIN), the host for the
# library in the library folder, and both package files compute the prefix from where they lie.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lorvane_barcode)
# Not CMAKE_INSTALL_DOCDIR: under another project that is named after that project.
set(LORVANE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/lorvane_barcode)
# The installed host looks for its models at <bindir>/../share/lorvane_barcode/models.
set(LORVANE_INSTALL_MODELSDIR ${CMAKE_INSTALL_DATADIR}/lorvane_barcode/models)

# $ORIGIN-relative search paths from each installed folder to the library folder.
function(lorvane_origin_rpath out_var from_dir)
    file(RELATIVE_PATH rel ${CMAKE_INSTALL_FULL_${from_dir}} ${CMAKE_INSTALL_FULL_LIBDIR})
    if(rel STREQUAL "")
        set(${out_var} "$ORIGIN" PARENT_SCOPE)
    else()
        set(${out_var} "$ORIGIN/${rel}" PARENT_SCOPE)
    endif()
endfunction()
lorvane_origin_rpath(_lorvane_lib_rpath LIBDIR)
lorvane_origin_rpath(_lorvane_bin_rpath BINDIR)

set_target_properties(quorel_lorvane_barcode PROPERTIES
    EXPORT_NAME barcode
    INSTALL_RPATH "${_lorvane_lib_rpath}")
# liblorvane_zbar lies beside the library, which finds it through $ORIGIN; nothing links it
# directly, so the package does not export it. The static layers are inside the library.
install(TARGETS lorvane_zbar LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS quorel_lorvane_barcode
    EXPORT lorvane_barcodeTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET lorvane_read)
    set_target_properties(lorvane_read PROPERTIES INSTALL_RPATH "${_lorvane_bin_rpath}")
    install(TARGETS lorvane_read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The model set: the networks and their manifests.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/models/ DESTINATION ${LORVANE_INSTALL_MODELSDIR}
        FILES_MATCHING PATTERN "*.onnx" PATTERN "*.json")

# Licences: the project's own, the notice of what the library contains, zbar's (the copies the
# zbar build puts beside its library) and zxing-cpp's, which the library contains.
get_target_property(_lorvane_zxing_core_dir ZXing SOURCE_DIR)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES.md
              $<TARGET_FILE_DIR:lorvane_zbar>/lorvane_zbar-LICENSE.md
              $<TARGET_FILE_DIR:lorvane_zbar>/lorvane_zbar-COPYING
        DESTINATION ${LORVANE_INSTALL_DOCDIR})
install(FILES ${_lorvane_zxing_core_dir}/../LICENSE DESTINATION ${LORVANE_INSTALL_DOCDIR}
        RENAME zxing-cpp-LICENSE)

# The CMake package.
install(EXPORT lorvane_barcodeTargets
    NAMESPACE lorvane::
    DESTINATION ${LORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lorvane_barcodeConfig.cmake.in
    ${PROJECT_BINARY_DIR}/lorvane_barcodeConfig.cmake
    INSTALL_DESTINATION ${LORVANE_INSTALL_CMAKEDIR}
    PATH_VARS LORVANE_INSTALL_MODELSDIR)
# The major version is the library's soname: another major is another interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lorvane_barcodeConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lorvane_barcodeConfig.cmake
              ${PROJECT_BINARY_DIR}/lorvane_barcodeConfigVersion.cmake
        DESTINATION ${LORVANE_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own folder, so `cmake --install --prefix` and a
# moved prefix both work.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(LORVANE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
    file(RELATIVE_PATH _lorvane_pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" _lorvane_pc_up "${_lorvane_pc_up}")
    set(LORVANE_PC_PREFIX "\${pcfiledir}/${_lorvane_pc_up}")
endif()
function(lorvane_pc_path out_var path)
    if(IS_ABSOLUTE ${path})
        set(${out_var} ${path} PARENT_SCOPE)
    else()
        set(${out_var} "\${prefix}/${path}" PARENT_SCOPE)
    endif()
endfunction()
lorvane_pc_path(LORVANE_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
lorvane_pc_path(LORVANE_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
lorvane_pc_path(LORVANE_PC_MODELSDIR ${LORVANE_INSTALL_MODELSDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/lorvane_barcode.pc.in
               ${PROJECT_BINARY_DIR}/lorvane_barcode.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lorvane_barcode.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
