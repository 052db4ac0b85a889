// Secrets (tokens, passwords) from files, for the server and for plugins
// alike (the MQTT bridge's password): a header of its own in the application
// library, so that a plugin reads its secret as the server does without the
// command line's classes.
#ifndef DRAVON_APPLICATION_SECRET_FILE_H
#define DRAVON_APPLICATION_SECRET_FILE_H

#include <string>

namespace Dravon {

// Reads a secret (a token, a password) from the first line of the file at
// Path, its line end ("\n" or "\r\n") and trailing blanks removed. The file
// must be a regular file (not a symbolic link, a FIFO or a directory) that
// belongs to this user or to root and that neither group nor others may
// access (mode 0600 or stricter), so that the secret is not on a command
// line or in a file that others can read or change. The checks are made on
// the open descriptor that is then read, so nothing can be swapped in
// between. False, with *Error naming What, the path and the reason (the
// system's text, the mode found and the chmod that mends it, an empty file),
// when it cannot be used; *Secret is then untouched.
bool ReadSecretFile(const std::string& Path, const std::string& What, std::string* Secret, std::string* Error);

}  // namespace Dravon

#endif
