// Uses a unit of each layer through the installed headers and library.
#include <ratewell/net/ztSocket.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/util/ztTranslator.h>

int main() {
    TztMemoryStream stream;
    const TztByteArray bytes = TztTranslator::TextToBytes("caf\xC3\xA9", "ISO-8859-1");
    stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    const bool ok = stream.Size() == 4 && ThrottlePause(8192, 3000000).count() == 21845333;
    return ok ? 0 : 1;
}
