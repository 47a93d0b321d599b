// ztLastError: the calling thread's last error of the platform's loader and certificate and
// security services, with the detail its latest failure left. The services set it; the loader's
// FormatMessage (ztLibrary) reads the detail into its text.
#pragma once

#include <cstdint>
#include <string>

namespace ztplatform {

/// The last error of the platform's loader and certificate services on the calling thread
/// (the system's "last error"): set by failing calls, read right after them.
std::int32_t GetLastError();
void SetLastError(std::int32_t ACode);

/// Records what went wrong in the latest failure with ACode on the calling thread.
void SetStatusDetail(std::int32_t ACode, std::string ADetail);
/// The detail SetStatusDetail left for ACode, when the latest failure on the calling thread had
/// that code; else empty.
std::string StatusDetail(std::int32_t ACode);

}  // namespace ztplatform
