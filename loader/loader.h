// Loading plugins: a shared-object file opened through the dynamic loader,
// and a plugin file that finds a plugin's entry points, reads its information
// through a probe instance and creates and destroys its instances.
//
// Ownership: a cSOFile owns its loader handle and closes it in Close and in
// its destructor; it is not copied. A cPluginFile does not track the
// instances it creates: its owner destroys each with DestroyPlugin before the
// file is closed, since closing unloads the plugin's code.
//
// Concurrency: no locking; one thread uses an object at a time.
// Failures are results; the loader's own messages go to the error stream,
// each followed by a newline, without a prefix. GetError tells the reason of
// the last failed Open in words, for the caller's own message.
#ifndef DRAVON_LOADER_LOADER_H
#define DRAVON_LOADER_LOADER_H

#include <cstdint>
#include <string>

#include "loader/plugin-api.h"

namespace Dravon {
namespace Plugins {

// One shared object opened with dlopen(RTLD_LAZY). Open or closed: open
// exactly when the handle is non-null.
class cSOFile {
 public:
  cSOFile();
  ~cSOFile();
  cSOFile(const cSOFile&) = delete;
  cSOFile& operator=(const cSOFile&) = delete;

  // Opens Path as the loader does (a path with "/" directly, a bare name on
  // the library search path). On failure the loader's message goes to the
  // error stream and the object stays closed. Called on an open object it
  // replaces the handle without closing the old one: close first.
  bool Open(std::string Path);
  // Closes the open file; false when none was open.
  bool Close();
  std::string GetPath() const;
  bool IsOpened() const;
  // Why the last Open failed (the loader's text); empty after a success.
  std::string GetError() const;

 protected:
  void* SOHandler;
  std::string Path;
  std::string Error;
};

// A plugin shared object: open only with both entry points found and the
// information read. The information stays after Close until the next
// successful Open.
class cPluginFile : public cSOFile {
 public:
  cPluginFile();
  ~cPluginFile();

  // Opens the file, finds "CreatePlugin" and "DestroyPlugin" (one loader
  // message per missing symbol), compares the plugin's build stamp with this
  // program's before any instance exists, and reads the information from a
  // probe instance named "Temporary". False, with the file closed and
  // GetError telling why, when any step fails. A stamp of another build is a
  // failure (the text names each difference); a plugin without a stamp is
  // opened, and HasBuildStamp tells the caller to warn. The interface version
  // read from the probe is not compared; the caller does that.
  bool Open(std::string Path);
  // *Plugin = a new instance under ID; false (and *Plugin untouched) on a
  // closed file, false with *Plugin null when the plugin returned none.
  bool CreatePlugin(PluginAPI** Plugin, tPluginID ID);
  // Destroys *Plugin and sets it to null; false when *Plugin is null.
  bool DestroyPlugin(PluginAPI** Plugin);

  std::string GetPluginName();
  std::string GetPluginAuthor();
  uint32_t GetPluginVersion();
  uint32_t GetPluginAPIVersion();
  // Whether the open file exports "DravonPluginBuildStamp".
  bool HasBuildStamp() const;
  // The flags of the open file's "DravonPluginTraits" (PluginTrait_...), 0
  // when it exports none (or one of a layout this loader does not know).
  uint32_t GetPluginTraits() const;

  // "" when a plugin stamped Plugin can run in a program stamped Program,
  // else the differences in words, as "pointer size 4 bytes (this server: 8
  // bytes)", separated by ", ".
  static std::string CompareBuildStamps(const tPluginBuildStamp& Plugin, const tPluginBuildStamp& Program);

 protected:
  bool LoadSymbols();
  bool CheckBuildStamp();
  bool LoadInfo();

  tCreatePluginFcn CreatePluginFcn;
  tDestroyPluginFcn DestroyPluginFcn;
  std::string PluginName;
  uint32_t PluginVersion;
  uint32_t PluginAPIVersion;
  std::string PluginAuthor;
  bool BuildStampFound;
};

}  // namespace Plugins
}  // namespace Dravon

#endif
