/*
 * Supplies the host's native greet command and the link opener plug-in. The plug-in's open handler
 * validates its JSON argument and checks the path against a scheme pattern, and only then calls
 * the injected launcher.
 */
#include "Commands.h"

#include <regex>

#include "PageScripts.h"

namespace vantor::host {

std::string greet(const std::string& name) {
  return "Hello, " + name + "! You've been greeted from the player host.";
}

std::map<std::string, CommandHandler> nativeCommands() {
  return {{"greet", [](const nlohmann::json& args) -> nlohmann::json {
             // Arguments must be an object with a string name: {"name":"x"} answers "Hello, x!
             // ..." and anything else is rejected with CommandError.
             if (!args.is_object() || !args.contains("name") || !args["name"].is_string())
               throw CommandError("greet expects a string argument `name`");
             return greet(args["name"].get<std::string>());
           }}};
}

bool isOpenableLink(const std::string& path) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(path, pattern);
}


Plugin linkOpenerPlugin(UriLauncher launch) {
  Plugin p;
  p.name = "opener";
  p.pageScript = kLinkOpenerScript;
  p.commands["open"] = [launch](const nlohmann::json& args) -> nlohmann::json {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
      throw CommandError("open expects a string argument `path`");
    std::string path = args["path"].get<std::string>();
    if (!isOpenableLink(path)) throw CommandError("not allowed to open " + path);
    launch(path);
    // A successful open answers JSON null.
    return nullptr;
  };
  return p;
}

}  // namespace vantor::host
