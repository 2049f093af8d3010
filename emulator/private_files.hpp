// Files the sandbox writes for its user (a host configuration, the CA certificate, the
// saved state): mode 0600 from their creation, and never written through a symbolic
// link, neither a planted one in place of the file (a dangling link included) nor one
// in place of a folder on the way to it.
#pragma once

#include <string>

namespace cr::emu {

// Opens the folder `path` component by component, refusing any that is a symbolic
// link; missing folders are created (mode 0700) when `create` is set. Returns a
// descriptor (close-on-exec), or -1 with `error` set.
int open_folder(const std::string& path, bool create, std::string& error);

// Creates the file `name` in the folder `dir_fd` with `text`, mode 0600. Anything
// already there under that name (a link included) is an error: the file is not
// replaced (`exists` tells that case apart). `shown` names the file in the error.
bool create_private_file(int dir_fd, const std::string& name, const std::string& text, const std::string& shown,
                         std::string& error, bool* exists = nullptr);

// Writes `path` with `text`, mode 0600, replacing what is there: the text goes to a
// new file beside it that then takes the name, so a link there is replaced, not
// followed. The folders on the way are opened as by open_folder (not created).
bool replace_private_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace cr::emu
