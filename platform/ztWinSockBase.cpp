/*
 * Translates errno values and getaddrinfo results into WinSock numbers, and those numbers back
 * into text, by searching two constant tables from the front. Several system errors may share one
 * number, so the way back gives the text of the first entry that matches.
 */
#include <ratewell/platform/ztWinSockBase.h>

#include <netdb.h>
#include <cerrno>
#include <cstring>

namespace ztplatform {

namespace {

struct TErrnoCode {
    int Errno;
    int Code;
};

// errno values and the WinSock numbers that stand for them. EAGAIN and EWOULDBLOCK are one
// value on Linux; EINPROGRESS is what WinSock reports as would-block for a pending connect.
constexpr TErrnoCode ErrnoCodes[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EAGAIN, 10035},          {EINPROGRESS, 10035},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {EPIPE, 10054},
    {ENOBUFS, 10055},         {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
    {EUSERS, 10068},          {EDQUOT, 10069},       {ESTALE, 10070},
    {EREMOTE, 10071},
};

struct TAddrInfoCode {
    int Result;
    int Code;
};

// EAI_NODATA and EAI_ADDRFAMILY share 11004; the first of them supplies the text for it.
constexpr TAddrInfoCode AddrInfoCodes[] = {
    {EAI_NONAME, 11001}, {EAI_AGAIN, 11002},      {EAI_FAIL, 11003},    {EAI_NODATA, 11004},
    {EAI_FAMILY, 10047}, {EAI_SOCKTYPE, 10044},   {EAI_SERVICE, 10109}, {EAI_BADFLAGS, 10022},
    {EAI_MEMORY, 10055}, {EAI_ADDRFAMILY, 11004},
};

}  // namespace

int WinSockErrorFromErrno(int AErrno) {
    for (const TErrnoCode& entry : ErrnoCodes) {
        if (entry.Errno == AErrno) {
            return entry.Code;
        }
    }
    // A value without an entry passes through unchanged, 0 included: ENOENT stays 2, for which
    // WinSockErrorText then has no text.
    return AErrno;
}

int WinSockErrorFromAddrInfo(int AResult) {
    for (const TAddrInfoCode& entry : AddrInfoCodes) {
        if (entry.Result == AResult) {
            return entry.Code;
        }
    }
    // The fallback also catches 0, so this is for failed results only.
    return winsock::WSANO_RECOVERY;
}

int WinSockErrorOfGetAddrInfo(int AResult) {
    // For EAI_SYSTEM the reason is in errno, so this must be called before another system call can
    // change it.
    return AResult == EAI_SYSTEM ? WinSockErrorFromErrno(errno) : WinSockErrorFromAddrInfo(AResult);
}

std::string WinSockErrorText(int ACode) {
    // The first errno of a number gives its text: EAGAIN for 10035, ECONNRESET for 10054.
    for (const TErrnoCode& entry : ErrnoCodes) {
        if (entry.Code == ACode) {
            return std::strerror(entry.Errno);
        }
    }
    // Searched second, so a number in both tables gets the errno text: 10022 reads as EINVAL, not
    // as EAI_BADFLAGS.
    for (const TAddrInfoCode& entry : AddrInfoCodes) {
        if (entry.Code == ACode) {
            return ::gai_strerror(entry.Result);
        }
    }
    return {};
}

}  // namespace ztplatform
