#pragma once
// Reading the configuration files the plug-in keeps (the host configuration,
// the plug-in settings); they are written back with AtomicFile.
#include <cr/lib/expected/expected.hpp>
#include <cr/lib/files/regular_file.hpp>

#include <string>

namespace cr::fw {

// The size past which a configuration file is refused unread (the files are
// read with lib::ReadRegularFile).
using lib::k_max_config_file_bytes;

// The content of the configuration file `path`, after creating its folder
// (rwx------); a missing file reads as empty. Any other read error (a special
// file, no permission, too large) is returned and the file left as it is.
Expected<std::string> ReadConfigFile(const std::string& path);

}  // namespace cr::fw
