/*
 * Compresses a block of bytes and decompresses it again with zstd, lz4 or a plain copy, chosen by
 * name; the build flags decide which branches exist. Decompress takes its output in steps sized by
 * NextRoom, so memory grows with what comes out and not with the size announced, and SizeError
 * words a mismatch. Nothing is kept between calls. After a false result *Out may hold leftovers
 * and is not to be used.
 */
#include "recording/compression.h"

#if DRAVON_HAVE_ZSTD
#include <zstd.h>
#endif
#if DRAVON_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace Dravon {
namespace Recording {

bool IsAvailable(const std::string& Name) {
  if (Name.empty()) return true;
#if DRAVON_HAVE_ZSTD
  if (Name == "zstd") return true;
#endif
#if DRAVON_HAVE_LZ4
  if (Name == "lz4") return true;
#endif
  // A compression left out of this build and an unknown name both end here; only Decompress tells
  // them apart, in its error.
  return false;
}

bool Compress(const std::string& Name, const std::string& Data, std::string* Out, std::string* Error) {
  if (Name.empty()) {
    *Out = Data;
    return true;
  }
#if DRAVON_HAVE_ZSTD
  if (Name == "zstd") {
    // The bound is the worst case for this much input, so data that does not shrink fits too; the
    // resize after the call cuts the string to what was written.
    Out->resize(ZSTD_compressBound(Data.size()));
    const size_t Size = ZSTD_compress(&(*Out)[0], Out->size(), Data.data(), Data.size(), 1);
    if (ZSTD_isError(Size)) {
      *Error = std::string("zstd: ") + ZSTD_getErrorName(Size);
      return false;
    }
    Out->resize(Size);
    return true;
  }
#endif
#if DRAVON_HAVE_LZ4
  if (Name == "lz4") {
    LZ4F_preferences_t Preferences{};
    // Puts the content size into the frame's header. The bound has to be asked with the same
    // preferences that the compression uses, as they change the frame's size.
    Preferences.frameInfo.contentSize = Data.size();
    Out->resize(LZ4F_compressFrameBound(Data.size(), &Preferences));
    const size_t Size = LZ4F_compressFrame(&(*Out)[0], Out->size(), Data.data(), Data.size(), &Preferences);
    if (LZ4F_isError(Size)) {
      *Error = std::string("lz4: ") + LZ4F_getErrorName(Size);
      return false;
    }
    Out->resize(Size);
    return true;
  }
#endif
  *Error = "compression \"" + Name + "\" is not in this build";
  return false;
}

#if DRAVON_HAVE_ZSTD || DRAVON_HAVE_LZ4
namespace {

// What a decompressor wrote so far fits Size; the next piece of output is
// at most a mebibyte (never more than one past Size, so that an output
// longer than declared is seen).
size_t NextRoom(size_t Have, size_t Size) {
  // Have must not be above Size, or the subtraction wraps; the loops that call this check it. For
  // Size 3000000 with full steps, the rooms are 1048576, 1048576 and 902849. At Have == Size one
  // byte is left, so the library can still finish the frame or show that there is more.
  const size_t Step = 1 << 20;
  const size_t Left = Size - Have + 1;
  return Left < Step ? Left : Step;
}

std::string SizeError(const char* Name, size_t Have, size_t Size, bool More) {
  // Decompression stops one byte past Size, so the full length of a longer output is not known and
  // only "more than" can be said.
  return std::string(Name) + (More ? " gave more than " + std::to_string(Size) + " bytes"
                                   : " gave " + std::to_string(Have) + " bytes") +
         ", " + std::to_string(Size) + " announced";
}

}  // namespace
#endif

bool Decompress(const std::string& Name, const char* Data, size_t Length, size_t Size, std::string* Out,
                std::string* Error) {
  Out->clear();
  if (Name.empty()) {
    if (Length != Size) {
      *Error = "uncompressed records of " + std::to_string(Length) + " bytes, " + std::to_string(Size) + " announced";
      return false;
    }
    Out->assign(Data, Length);
    return true;
  }
#if DRAVON_HAVE_ZSTD
  if (Name == "zstd") {
    // A frame that states its size is checked before anything is made.
    const unsigned long long Stated = ZSTD_getFrameContentSize(Data, Length);
    // A frame without a stated size, or with a header that cannot be read, goes on to the loop,
    // which finds the real size or the error.
    if (Stated != ZSTD_CONTENTSIZE_UNKNOWN && Stated != ZSTD_CONTENTSIZE_ERROR && Stated != Size) {
      *Error = "zstd frame of " + std::to_string(Stated) + " bytes, " + std::to_string(Size) + " announced";
      return false;
    }
    ZSTD_DStream* Stream = ZSTD_createDStream();
    if (Stream == nullptr) {
      *Error = "zstd: no decompression context";
      return false;
    }
    ZSTD_inBuffer In{Data, Length, 0};
    // Result starts above 0 so that the loop runs at least once: with Size 0 the empty frame must
    // still be read to its end.
    size_t Have = 0, Result = 1;
    Out->reserve(Size + 1);  // address space only: pages are touched as output comes
    while (Result != 0 && Have <= Size) {
      Out->resize(Have + NextRoom(Have, Size));
      ZSTD_outBuffer Piece{&(*Out)[Have], Out->size() - Have, 0};
      Result = ZSTD_decompressStream(Stream, &Piece, &In);
      Have += Piece.pos;
      if (ZSTD_isError(Result)) break;
      if (Result != 0 && Piece.pos == 0 && In.pos == In.size) break;  // the frame stops short
    }
    ZSTD_freeDStream(Stream);
    // Takes off the unused room, and the one byte too many if there was one; Have keeps the true
    // count for the checks below.
    Out->resize(Have > Size ? Size : Have);
    if (ZSTD_isError(Result)) {
      *Error = std::string("zstd: ") + ZSTD_getErrorName(Result);
      return false;
    }
    if (Result != 0 || Have != Size) {
      *Error = Result != 0 && Have <= Size ? "zstd: the frame stops short" : SizeError("zstd", Have, Size, Have > Size);
      return false;
    }
    return true;
  }
#endif
#if DRAVON_HAVE_LZ4
  if (Name == "lz4") {
    LZ4F_dctx* Context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&Context, LZ4F_VERSION))) {
      *Error = "lz4: no decompression context";
      return false;
    }
    size_t Have = 0, Taken = 0, Hint = 1;
    Out->reserve(Size + 1);  // address space only: pages are touched as output comes
    while (Hint != 0 && Have <= Size) {
      Out->resize(Have + NextRoom(Have, Size));
      // Both sizes go in as the room and the input there are, and come back as the bytes written
      // and taken.
      size_t OutSize = Out->size() - Have, InSize = Length - Taken;
      Hint = LZ4F_decompress(Context, &(*Out)[Have], &OutSize, Data + Taken, &InSize, nullptr);
      if (LZ4F_isError(Hint)) break;
      Have += OutSize;
      Taken += InSize;
      // Neither output nor input moved, so another call would do the same again without end.
      if (OutSize == 0 && InSize == 0) break;
    }
    LZ4F_freeDecompressionContext(Context);
    Out->resize(Have > Size ? Size : Have);
    if (LZ4F_isError(Hint) || Hint != 0 || Have != Size) {
      *Error = LZ4F_isError(Hint) ? std::string("lz4: ") + LZ4F_getErrorName(Hint)
               : Hint != 0 && Have <= Size ? "lz4: the frame stops short"
                                           : SizeError("lz4", Have, Size, Have > Size);
      return false;
    }
    return true;
  }
#endif
  *Error = IsAvailable(Name) || Name == "zstd" || Name == "lz4" ? "compression \"" + Name + "\" is not in this build"
                                                                : "unknown compression \"" + Name + "\"";
  return false;
}

}  // namespace Recording
}  // namespace Dravon
