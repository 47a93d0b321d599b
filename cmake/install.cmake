# Installs the library, its headers and a package config, so that other projects can use
# find_package(Ratewell) and link Ratewell::ratewell.

include(CMakePackageConfigHelpers)

install(TARGETS ratewell EXPORT RatewellTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(folder IN LISTS RATEWELL_FOLDERS)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder})
        install(DIRECTORY ${folder}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ratewell/${folder}
            FILES_MATCHING PATTERN "*.h")
    endif()
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Ratewell)
install(EXPORT RatewellTargets NAMESPACE Ratewell:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RatewellConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/RatewellConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/RatewellConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/RatewellConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/RatewellConfigVersion.cmake DESTINATION ${config_dir})
