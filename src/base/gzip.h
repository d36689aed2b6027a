// gzip streams over zlib.
#pragma once

#include <memory>

#include "base/io.h"

namespace rv {

// Decompresses a gzip stream of one or more concatenated members.
std::unique_ptr<ByteReader> NewGzipReader(std::unique_ptr<ByteReader> in);
// The same, but the header is read at once: an input that does not start
// like gzip fails here ("gzip: invalid header", "EOF" when empty).
Result<std::unique_ptr<ByteReader>> OpenGzipReader(std::unique_ptr<ByteReader> in);
// Compresses into one gzip member at the default level. Close finishes the
// stream and closes the sink.
std::unique_ptr<ByteWriter> NewGzipWriter(std::unique_ptr<ByteWriter> out);

}  // namespace rv
