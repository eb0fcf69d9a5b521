// The host's native commands and its link opener plug-in.
#pragma once

#include <functional>
#include <string>

#include "AppContext.h"

namespace vantor::host {

std::string greet(const std::string& name);
std::map<std::string, CommandHandler> nativeCommands();

// Whether the link opener may hand `path` to the desktop's default handler.
bool isOpenableLink(const std::string& path);

// Opens a URI with the desktop's default handler; throws CommandError.
using UriLauncher = std::function<void(const std::string& uri)>;

// The link opener: its page script and its `open` command.
Plugin linkOpenerPlugin(UriLauncher launch);

}  // namespace vantor::host
