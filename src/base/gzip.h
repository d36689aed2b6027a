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
// The same member (any gzip reader reads it as one stream, with the same
// bytes), compressed in blocks of a megabyte on up to ProcessorCount()
// threads: for large outputs, where compressing is slower than everything
// else. Its compressed bytes differ from NewGzipWriter's for inputs of more
// than one block. The first failure is kept: later writes and Close return
// it.
std::unique_ptr<ByteWriter> NewParallelGzipWriter(std::unique_ptr<ByteWriter> out);

}  // namespace rv
