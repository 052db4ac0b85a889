/*
 * Opens a shared object with dlopen and makes plugin instances from it. Opening runs in a fixed
 * order: load the file, find the two entry points, compare the build stamp, read the information
 * from a probe. The first step that fails closes the file again and leaves its reason in Error.
 * The stamp comes before the probe because creating an instance already passes a string into the
 * plugin. The entry-point pointers lead into the loaded code, so they are good only while the
 * handle is open.
 */
#include <dlfcn.h>

#include <iostream>

#include "loader/loader.h"

namespace Dravon {
namespace Plugins {

// ---- cSOFile ----

cSOFile::cSOFile() : SOHandler(nullptr) {}

cSOFile::~cSOFile() {
  if (IsOpened()) Close();
}

bool cSOFile::Open(std::string aPath) {
  // Drops a report left by an earlier loader call, so that the text read below belongs to this
  // dlopen.
  dlerror();
  Error.clear();
  SOHandler = dlopen(aPath.c_str(), RTLD_LAZY);
  if (SOHandler != nullptr) {
    Path = std::move(aPath);
  } else {
    // dlerror clears its report as it returns it, so the one result is kept for both the test and
    // the copy.
    const char* Text = dlerror();
    Error = Text != nullptr ? Text : "unknown dynamic loader error";
    std::cerr << Error << std::endl;
  }
  return IsOpened();
}

bool cSOFile::Close() {
  if (!IsOpened()) return false;
  dlclose(SOHandler);
  SOHandler = nullptr;
  Path.clear();
  return true;
}

std::string cSOFile::GetPath() const { return Path; }

std::string cSOFile::GetError() const { return Error; }

bool cSOFile::IsOpened() const { return SOHandler != nullptr; }

// ---- cPluginFile ----

cPluginFile::cPluginFile()
    : CreatePluginFcn(nullptr),
      DestroyPluginFcn(nullptr),
      PluginVersion(0),
      PluginAPIVersion(0),
      BuildStampFound(false) {}

// The file is closed by the base destructor, so instances must be gone before this object is.
cPluginFile::~cPluginFile() {}

bool cPluginFile::Open(std::string aPath) {
  BuildStampFound = false;
  if (!cSOFile::Open(std::move(aPath))) return false;
  // Close leaves Error as it is: the caller reads the reason there.
  if (LoadSymbols() && CheckBuildStamp() && LoadInfo()) return true;
  Close();
  return false;
}

namespace {

// Looks Name up; a missing symbol is recognised by the loader's error report,
// which is printed and added to *Error.
template <typename tSymbol>
bool LookUp(void* Handle, const char* Name, tSymbol* Symbol, std::string* Error) {
  // A symbol's address may itself be null, so the report, emptied here first, tells a missing
  // symbol and not the address.
  dlerror();
  void* Address = dlsym(Handle, Name);
  const char* Text = dlerror();
  if (Text == nullptr) {
    *Symbol = reinterpret_cast<tSymbol>(Address);
    return true;
  }
  std::cerr << Text << std::endl;
  if (!Error->empty()) *Error += "; ";
  *Error += Text;
  return false;
}

std::string LibraryName(uint32_t Library, uint32_t Major) {
  switch (Library) {
    case StandardLibrary_Libstdcxx:
      return "libstdc++ " + std::to_string(Major);
    case StandardLibrary_Libcxx:
      return "libc++ " + std::to_string(Major);
    default:
      return "an unknown standard library";
  }
}

}  // namespace

bool cPluginFile::LoadSymbols() {
  // Both lookups run before the results are combined, so a file lacking both symbols has both
  // texts in Error, joined by "; ".
  bool Create = LookUp(SOHandler, "CreatePlugin", &CreatePluginFcn, &Error);
  bool Destroy = LookUp(SOHandler, "DestroyPlugin", &DestroyPluginFcn, &Error);
  return Create && Destroy;
}

std::string cPluginFile::CompareBuildStamps(const tPluginBuildStamp& Plugin, const tPluginBuildStamp& Program) {
  // Size is compared before the other fields are read: in a stamp of another size they may lie
  // elsewhere or be absent.
  if (Plugin.Size != Program.Size)
    return "build stamp of " + std::to_string(Plugin.Size) + " bytes (this server: " + std::to_string(Program.Size) +
           " bytes)";
  std::string Differences;
  auto Differ = [&](const std::string& What, const std::string& Theirs, const std::string& Ours) {
    if (Theirs == Ours) return;
    if (!Differences.empty()) Differences += ", ";
    Differences += What + Theirs + " (this server: " + Ours + ")";
  };
  // Any interface this server accepts will do; the rest must match exactly.
  if (Plugin.InterfaceVersion < OldestPluginAPIVersion || Plugin.InterfaceVersion > Program.InterfaceVersion)
    Differ("interface version ", std::to_string(Plugin.InterfaceVersion),
           std::to_string(OldestPluginAPIVersion) + " to " + std::to_string(Program.InterfaceVersion));
  Differ("pointer size ", std::to_string(Plugin.PointerSize) + " bytes", std::to_string(Program.PointerSize) + " bytes");
  // The major version is part of the compared text: 12 against 13 gives "standard library
  // libstdc++ 12 (this server: libstdc++ 13)".
  Differ("standard library ", LibraryName(Plugin.StandardLibrary, Plugin.StandardLibraryMajor),
         LibraryName(Program.StandardLibrary, Program.StandardLibraryMajor));
  Differ("C++11 string ABI ", std::to_string(Plugin.Cxx11StringAbi), std::to_string(Program.Cxx11StringAbi));
  return Differences;
}

bool cPluginFile::CheckBuildStamp() {
  dlerror();
  void* Address = dlsym(SOHandler, "DravonPluginBuildStamp");
  if (dlerror() != nullptr || Address == nullptr) return true;  // no stamp: the caller warns
  BuildStampFound = true;
  std::string Differences =
      CompareBuildStamps(*static_cast<const tPluginBuildStamp*>(Address), CurrentBuildStamp());
  if (Differences.empty()) return true;
  Error = "built against another Dravon: " + Differences + "; rebuild it against this Dravon";
  return false;
}

// Close does not reset this, so it is also true after an Open that refused the stamp.
bool cPluginFile::HasBuildStamp() const { return BuildStampFound; }

uint32_t cPluginFile::GetPluginTraits() const {
  // With glibc a null handle is RTLD_DEFAULT, and dlsym would search the running program instead.
  if (SOHandler == nullptr) return 0;
  const void* Address = dlsym(SOHandler, "DravonPluginTraits");
  if (Address == nullptr) return 0;
  const tPluginTraits* Traits = static_cast<const tPluginTraits*>(Address);
  // A larger record is accepted, since Flags keeps its place; a Size below 8 gives 0.
  return Traits->Size >= sizeof(tPluginTraits) ? Traits->Flags : 0;
}

bool cPluginFile::LoadInfo() {
  if (!IsOpened()) return false;
  PluginAPI* Probe = nullptr;
  if (!CreatePlugin(&Probe, "Temporary")) {
    Error = "CreatePlugin returned no instance";
    return false;
  }
  // The strings are copied into members, so they outlive the probe and the plugin's code.
  PluginName = Probe->GetPluginName();
  PluginAuthor = Probe->GetPluginAuthor();
  PluginVersion = Probe->GetPluginVersion();
  PluginAPIVersion = Probe->GetPluginAPIVersion();
  DestroyPlugin(&Probe);
  return true;
}

bool cPluginFile::CreatePlugin(PluginAPI** Plugin, tPluginID ID) {
  if (!IsOpened()) return false;
  *Plugin = CreatePluginFcn(std::move(ID));
  return *Plugin != nullptr;
}

bool cPluginFile::DestroyPlugin(PluginAPI** Plugin) {
  if (*Plugin == nullptr) return false;
  DestroyPluginFcn(*Plugin);
  *Plugin = nullptr;
  return true;
}

std::string cPluginFile::GetPluginName() { return PluginName; }
std::string cPluginFile::GetPluginAuthor() { return PluginAuthor; }
uint32_t cPluginFile::GetPluginVersion() { return PluginVersion; }
uint32_t cPluginFile::GetPluginAPIVersion() { return PluginAPIVersion; }

}  // namespace Plugins
}  // namespace Dravon
