/*
 * Copies, compresses or restores one block of bytes by compression name, with each library's
 * branch compiled in only when its build flag is set. The functions test names alike: the empty
 * name means a plain copy, a compiled-in name goes to its library, and whatever falls through is
 * refused. *Error is written only on failure, and *Out may then already be resized or partly
 * filled, so callers must look at the result first.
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
  return false;
}

bool Compress(const std::string& Name, const std::string& Data, std::string* Out, std::string* Error) {
  if (Name.empty()) {
    *Out = Data;
    return true;
  }
#if DRAVON_HAVE_ZSTD
  if (Name == "zstd") {
    // The bound covers the worst case, so incompressible data fits too; the string is cut to the
    // real length afterwards.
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
    // Puts the length into the frame header. The bound depends on the preferences, so both calls
    // must get the same ones.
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

bool Decompress(const std::string& Name, const std::string& Data, size_t Size, std::string* Out, std::string* Error) {
  if (Name.empty()) {
    if (Data.size() != Size) {
      *Error = "uncompressed records of " + std::to_string(Data.size()) + " bytes, " + std::to_string(Size) + " announced";
      return false;
    }
    *Out = Data;
    return true;
  }
#if DRAVON_HAVE_ZSTD
  if (Name == "zstd") {
    Out->resize(Size);
    // Size is also the capacity: a longer frame makes the library fail, a shorter one is caught by
    // comparing Got.
    const size_t Got = ZSTD_decompress(Size == 0 ? nullptr : &(*Out)[0], Size, Data.data(), Data.size());
    if (ZSTD_isError(Got) || Got != Size) {
      *Error = ZSTD_isError(Got) ? std::string("zstd: ") + ZSTD_getErrorName(Got)
                                 : "zstd gave " + std::to_string(Got) + " bytes, " + std::to_string(Size) + " announced";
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
    Out->resize(Size);
    // Hint is 0 only when the frame is complete. Starting at 1 makes empty Data fail, even with
    // Size 0.
    size_t Have = 0, Taken = 0, Hint = 1;
    while (Hint != 0 && Taken < Data.size()) {
      // Room and input left go in; the call overwrites them with the bytes written and consumed.
      size_t OutSize = Size - Have, InSize = Data.size() - Taken;
      Hint = LZ4F_decompress(Context, Size == 0 ? nullptr : &(*Out)[Have], &OutSize, Data.data() + Taken, &InSize,
                             nullptr);
      if (LZ4F_isError(Hint)) break;
      Have += OutSize;
      Taken += InSize;
      // With *Out full and the frame unfinished, a call may move nothing; without this exit the
      // loop would spin forever.
      if (OutSize == 0 && InSize == 0) break;
    }
    // Freed before the checks so that success and failure both release it; Hint keeps the error
    // code.
    LZ4F_freeDecompressionContext(Context);
    if (LZ4F_isError(Hint) || Hint != 0 || Have != Size) {
      *Error = LZ4F_isError(Hint) ? std::string("lz4: ") + LZ4F_getErrorName(Hint)
                                  : "lz4 gave " + std::to_string(Have) + " bytes, " + std::to_string(Size) + " announced";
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
