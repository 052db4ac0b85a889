/*
 * Writes the program's console text and finds the directory of its executable. PrintVersion and
 * PrintHelp both join the base name of argv[0] to the text from GetVersionText, and the option
 * lines of the help screen come from one column formatter. Paths are split on a copy, which leaves
 * argv untouched.
 */
#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "application/application.h"

namespace {

// POSIX basename and dirname may write into their argument: give them a copy.
std::string CallOnCopy(const std::string& Path, char* (*Function)(char*)) {
  std::vector<char> Copy(Path.begin(), Path.end());
  Copy.push_back('\0');
  // The returned pointer may point into Copy; the conversion to std::string takes the text before
  // Copy is destroyed.
  return Function(Copy.data());
}

std::string ProgramName(char** argv) {
  // argv[0] is null when the program was started with an empty argument list; the name is then
  // empty.
  if (argv == nullptr || argv[0] == nullptr) return "";
  return CallOnCopy(argv[0], basename);
}

std::string FormatPart(int Number) {
  const char FILL_CHAR = '0';
  const std::string::size_type PART_WIDTH = 2;
  std::string Text = std::to_string(Number);
  // The width is a minimum: 5 becomes "05", 123 stays "123".
  if (Text.size() < PART_WIDTH) Text.insert(0, PART_WIDTH - Text.size(), FILL_CHAR);
  return Text;
}

}  // namespace

namespace Dravon {

std::string GetVersionText() {
  return Dravon::GetFormatedProgramVersion(static_cast<int>(Dravon::AplicationVersion),
                                           static_cast<int>(Dravon::Plugins::PluginAPIVersion),
                                           static_cast<int>(Dravon::Network::NetworkProtocolVersion));
}

void PrintWarning(std::string Message) { std::cerr << "Warning: " << Message << std::endl; }

void PrintError(std::string Message) {
  std::cerr << "Error: " << Message << std::endl;
  // exit runs the static destructors and flushes the standard streams, but does not unwind the
  // callers' locals. The fuzz target wraps this very call at link time and throws out of it, so
  // PrintError must let exceptions pass.
  std::exit(1);
}

std::string GetFormatedProgramVersion(int a, int b, int c) {
  const char SEPARATOR = '.';
  std::string Text = std::to_string(a);
  // Tested before c, so a -1 here drops c whatever it holds: (1, -1, 7) gives "1".
  if (b == -1) return Text;
  Text += SEPARATOR + FormatPart(b);
  if (c == -1) return Text;
  Text += SEPARATOR + FormatPart(c);
  return Text;
}

void PrintVersion(char** argv) { std::cout << ProgramName(argv) << "-" << GetVersionText() << std::flush; }

void PrintHelp(char** argv) {
  const std::string Name = ProgramName(argv);
  // The option list is written by hand, not derived from LongOptions: a new option needs its line
  // here as well.
  std::cout << "\n"
            << "  " << Name << "-" << GetVersionText() << " - hardware server for a mobile robot\n"
            << "  plugin interface " << Plugins::PluginAPIVersion << ", network protocol "
            << Network::NetworkProtocolVersion << "\n"
            << "\n"
            << "  usage: " << Name << " [general-options] [plugins-options]\n"
            << "\n"
            << "  General options:\n"
            << "\n"
            << GetFormatedOptionHelp("t", "tcp-port", "port-nummber", "Set TCP port")
            << GetFormatedOptionHelp("u", "udp-port", "port-nummber", "Set UDP port")
            << GetFormatedOptionHelp("w", "web-port", "port-nummber", "Set web console port")
            << GetFormatedOptionHelp("v", "verbose", "", "Print more")
            << GetFormatedOptionHelp("V", "version", "", "Print program version")
            << GetFormatedOptionHelp("h", "help", "", "Give this help screen")
            << GetFormatedOptionHelp("c", "config", "path", "Read settings from file")
            << GetFormatedOptionHelp("", "check", "", "Check settings and plugins only")
            << GetFormatedOptionHelp("r", "record", "directory", "Record messages into directory")
            << GetFormatedOptionHelp("R", "replay", "file", "Replay a recording")
            << GetFormatedOptionHelp("", "paused", "", "Start the replay paused") << "\n"
            << "  Plugins options:\n"
            << "\n"
            << GetFormatedOptionHelp("l", "list-plugins", "", "Print all plugins")
            << GetFormatedOptionHelp("d", "plugins-dir", "path", "Default plugins dir")
            << GetFormatedOptionHelp("p", "plugin-id", "name", "Name for plugin")
            << GetFormatedOptionHelp("f", "file", "path", "File with plugin")
            << GetFormatedOptionHelp("a", "arguments", "\"arguments\"", "Arguments for plugin") << "\n"
            << std::flush;
}

std::string GetProgramDirectoryPath() {
  // No length limit: a buffer that the link fills completely may have cut it,
  // so the buffer grows until the whole target fits.
  std::vector<char> Buffer(512);
  for (;;) {
    ssize_t Length = readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (Length < 0) return "./";
    // readlink cuts a long target without an error and adds no NUL, so only a length below the
    // buffer size proves the target whole. One of exactly 512 bytes goes round again with 1024.
    if (static_cast<size_t>(Length) < Buffer.size())
      return CallOnCopy(std::string(Buffer.data(), static_cast<size_t>(Length)), dirname) + "/";
    Buffer.resize(Buffer.size() * 2);
  }
}

}  // namespace Dravon

std::string GetFormatedOptionHelp(std::string ShortArgument, std::string LongArgument, std::string Value,
                                  std::string HelpText) {
  const std::string::size_type ARGUMENT_MAX_LENGTH = 25;
  const std::string::size_type VALUE_MAX_LENGTH = 25;
  std::string Names;
  // A long name without a short one gets four spaces in place of "-t, ", so that the long names
  // line up.
  if (!ShortArgument.empty() && !LongArgument.empty())
    Names = "-" + ShortArgument + ", --" + LongArgument;
  else if (!ShortArgument.empty())
    Names = "-" + ShortArgument;
  else if (!LongArgument.empty())
    Names = "    --" + LongArgument;
  else
    Names = " ";
  // The single space is padded like a value, which keeps the colon in its column.
  std::string ValueText = Value.empty() ? std::string(" ") : "<" + Value + ">";
  if (Names.size() < ARGUMENT_MAX_LENGTH) Names.append(ARGUMENT_MAX_LENGTH - Names.size(), ' ');
  // Padded on the left: "<port-nummber>" has 14 characters and gets 11 spaces in front.
  if (ValueText.size() < VALUE_MAX_LENGTH) ValueText.insert(0, VALUE_MAX_LENGTH - ValueText.size(), ' ');
  return "    " + Names + ValueText + " : " + HelpText + "\n";
}
