// ztByteArray: the byte array that the translator, the encoders and the utilities pass bytes
// in. A header of its own, so that units which only pass bytes need nothing else of util/.
#pragma once

#include <cstdint>
#include <vector>

using TztByteArray = std::vector<std::uint8_t>;
