// The plugin interface's version, in one place: plugin-api.h gives it to
// plugins and the server, application.h to the help and version screens. A
// header of its own, with nothing in it but the number, so that both include
// it and neither needs the other.
#ifndef DRAVON_LOADER_PLUGIN_API_VERSION_H
#define DRAVON_LOADER_PLUGIN_API_VERSION_H

namespace Dravon {
namespace Plugins {

const unsigned int PluginAPIVersion = 5;

}  // namespace Plugins
}  // namespace Dravon

#endif
