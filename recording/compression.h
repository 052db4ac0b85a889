// The chunk compressions of MCAP's registry: "" (none), "zstd" (one complete
// Zstandard frame) and "lz4" (one LZ4 frame), on Debian's libzstd and liblz4,
// which this file and compression.cpp alone know. A build without them (the
// 32-bit one) has "" alone: IsAvailable says which.
//
// Pure functions; any thread.
#ifndef DRAVON_RECORDING_COMPRESSION_H
#define DRAVON_RECORDING_COMPRESSION_H

#include <string>

namespace Dravon {
namespace Recording {

// Whether Name ("", "zstd", "lz4") can be written and read by this build.
bool IsAvailable(const std::string& Name);

// Data compressed with Name into *Out. False, with *Error, when Name is not
// available or the library fails.
bool Compress(const std::string& Name, const std::string& Data, std::string* Out, std::string* Error);

// The Length bytes at Data decompressed with Name into *Out, which must
// come out exactly Size bytes long (the caller bounds Size: the address
// space for it is reserved). The output's pages are touched as it really
// comes out (a size that a file declares is not believed before that), and
// decompression stops as soon as it passes Size. False, with *Error, when
// Name is unknown or not available, or the bytes are not what Name makes,
// or their size differs from Size.
bool Decompress(const std::string& Name, const char* Data, size_t Length, size_t Size, std::string* Out,
                std::string* Error);

}  // namespace Recording
}  // namespace Dravon

#endif
