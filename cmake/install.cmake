# Installs the library, its public headers, a package config and a pkg-config file, so that
# other projects can use find_package(Ratewell) and link Ratewell::ratewell, or ask
# `pkg-config --static ratewell` for the flags.

include(CMakePackageConfigHelpers)

install(TARGETS ratewell EXPORT RatewellTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers that are no part of the API: no public header needs them, and they hold what a
# consumer must not build on (OpenSSL's and GSS-API's own types, the internals of the wait, of
# the decoder and of the TLS engine). The library and its tests include them from the build
# tree; they are not installed. Every other header of a library folder is public and compiles
# on its own against the installed tree (tests/package/check proves both).
set(RATEWELL_PRIVATE_HEADERS
    platform/ztGssProvider.h   # the "Negotiate" and "NTLM" packages on GSS-API
    platform/ztHostLookup.h    # the asynchronous host lookup's thread
    platform/ztOpenSsl.h       # OpenSSL's headers and the deleters of its handles
    platform/ztSocketEvents.h  # sockets bound to event objects, read by the combined wait
    platform/ztWait.h          # the combined wait itself, which the connections' waits call
    tls/ztCryptAPI.h           # the certificate and hash services bound at run time, which
                               # only the TLS units call
    zlib/ztHuffman.h           # the bit reversal of Huffman codes
    zlib/ztInflate.h           # the inflater: its Huffman tables, history window, block header
    zlib/ztZLibBuffer.h        # the inflater's input bit buffer
)
set(RATEWELL_PUBLIC_HEADERS)
foreach(header IN LISTS RATEWELL_PRIVATE_HEADERS)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "private header ${header} does not exist: update the list")
    endif()
endforeach()
foreach(folder IN LISTS RATEWELL_FOLDERS)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${folder}/*.h)
    list(REMOVE_ITEM headers ${RATEWELL_PRIVATE_HEADERS})
    list(SORT headers)
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ratewell/${folder})
    list(APPEND RATEWELL_PUBLIC_HEADERS ${headers})
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Ratewell)
install(EXPORT RatewellTargets NAMESPACE Ratewell:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RatewellConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/RatewellConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/RatewellConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/RatewellConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/RatewellConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/FindRatewellGssApi.cmake DESTINATION ${config_dir})

# The pkg-config file finds its prefix from its own place, so the tree can be installed with
# any --prefix; it names the pkg-config module of GSS-API that the build found.
file(RELATIVE_PATH RATEWELL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" RATEWELL_PC_PREFIX "${RATEWELL_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ratewell.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ratewell.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ratewell.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
