// gzip of whole byte buffers, over the streams of gzip.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rv {

// Compresses data into one gzip member at the default level, written into
// buffer: the buffer is emptied first and keeps its capacity, so a caller
// that compresses many values through one buffer allocates only while the
// buffer grows. The result views the buffer and stays valid only until the
// buffer is changed, the next call with it included. A failure to compress
// or to finish the stream returns that error and leaves the buffer empty.
Result<std::string_view> GZipData(std::string_view data, std::string& buffer);

// The same into a new string the caller owns.
Result<std::string> GZipData(std::string_view data);

// Decompresses a gzip stream of one or more concatenated members. A missing
// or malformed header, a corrupt member or a stream cut short is an error;
// then, when partial is not null, *partial receives the bytes decompressed
// before the failure (it is left alone on success).
Result<std::string> GUnzipData(std::string_view data, std::string* partial = nullptr);

}  // namespace rv
