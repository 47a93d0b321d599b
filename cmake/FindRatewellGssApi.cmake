# Finds GSS-API (MIT Kerberos), which CMake has no find module for, through its pkg-config
# file: krb5-gssapi, or mit-krb5-gssapi where only that name is installed (both come with
# Debian's libkrb5-dev). Defines the imported target Ratewell::GssApi and RatewellGssApi_FOUND.
# The pack's build uses it, and the installed package config does again for its consumers,
# so that a missing Kerberos development package fails at find_package, not at link time.

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_search_module(RatewellGssApi QUIET IMPORTED_TARGET krb5-gssapi mit-krb5-gssapi)
    set(_ratewell_gssapi_reason "the pkg-config file krb5-gssapi is missing (Debian: libkrb5-dev)")
else()
    set(_ratewell_gssapi_reason "pkg-config, which finds it, is missing (Debian: pkg-config)")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(RatewellGssApi
    REQUIRED_VARS RatewellGssApi_LINK_LIBRARIES
    VERSION_VAR RatewellGssApi_VERSION
    REASON_FAILURE_MESSAGE "${_ratewell_gssapi_reason}")
unset(_ratewell_gssapi_reason)

if(RatewellGssApi_FOUND AND NOT TARGET Ratewell::GssApi)
    add_library(Ratewell::GssApi INTERFACE IMPORTED)
    target_link_libraries(Ratewell::GssApi INTERFACE PkgConfig::RatewellGssApi)
endif()
