/*
 * Turns the run-time type's mangled name into readable form, falling back to the mangled name when
 * demangling fails.
 */
#include <ratewell/rtl/ztObject.h>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

std::string TztObject::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}
