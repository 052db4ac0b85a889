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
  dlerror();
  SOHandler = dlopen(aPath.c_str(), RTLD_LAZY);
  if (SOHandler != nullptr) {
    Path = std::move(aPath);
  } else {
    const char* Error = dlerror();
    std::cerr << (Error != nullptr ? Error : "unknown dynamic loader error") << std::endl;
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

bool cSOFile::IsOpened() const { return SOHandler != nullptr; }

// ---- cPluginFile ----

cPluginFile::cPluginFile()
    : CreatePluginFcn(nullptr), DestroyPluginFcn(nullptr), PluginVersion(0), PluginAPIVersion(0) {}

cPluginFile::~cPluginFile() {}

bool cPluginFile::Open(std::string aPath) {
  if (!cSOFile::Open(std::move(aPath))) return false;
  if (!LoadSymbols()) Close();
  bool Loaded = LoadInfo();
  if (!Loaded) Close();
  return Loaded;
}

namespace {

// Looks Name up; a missing symbol is recognised by the loader's error report.
template <typename tFunction>
bool LookUp(void* Handle, const char* Name, tFunction* Function) {
  dlerror();
  *Function = reinterpret_cast<tFunction>(dlsym(Handle, Name));
  const char* Error = dlerror();
  if (Error == nullptr) return true;
  std::cerr << Error << std::endl;
  return false;
}

}  // namespace

bool cPluginFile::LoadSymbols() {
  bool Create = LookUp(SOHandler, "CreatePlugin", &CreatePluginFcn);
  bool Destroy = LookUp(SOHandler, "DestroyPlugin", &DestroyPluginFcn);
  return Create && Destroy;
}

bool cPluginFile::LoadInfo() {
  if (!IsOpened()) return false;
  PluginAPI* Probe = nullptr;
  if (!CreatePlugin(&Probe, "Temporary")) return false;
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
