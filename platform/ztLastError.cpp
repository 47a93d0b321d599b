/*
 * Keeps one last error and one detail with its code per thread; a new detail replaces the old one
 * whatever its code, and threads never see each other's values.
 */
#include <ratewell/platform/ztLastError.h>

#include <utility>

namespace {

thread_local std::int32_t LastError = 0;
thread_local std::int32_t DetailCode = 0;
thread_local std::string Detail;

}  // namespace

namespace ztplatform {

std::int32_t GetLastError() {
    return LastError;
}

void SetLastError(std::int32_t ACode) {
    LastError = ACode;
}

void SetStatusDetail(std::int32_t ACode, std::string ADetail) {
    DetailCode = ACode;
    Detail = std::move(ADetail);
}

std::string StatusDetail(std::int32_t ACode) {
    return DetailCode == ACode ? Detail : std::string();
}

}  // namespace ztplatform
