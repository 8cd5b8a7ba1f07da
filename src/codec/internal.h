// Shared internals of the decoders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "codec/decoder.h"

namespace dovira::codec::internal {

// Reads up to `n` bytes at `offset`, retrying short reads until the end of the file; the
// count read, or -1 on a read error.
ssize_t preadFull(int fd, void* buf, size_t n, off_t offset);

dovira::Error decoderError(const std::string& what);

Result<std::unique_ptr<Decoder>> openWav(int fd);
Result<std::unique_ptr<Decoder>> openVorbis(int fd);

}  // namespace dovira::codec::internal
