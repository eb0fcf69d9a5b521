// The application context: everything the shell needs to open the player,
// built once at start-up and immutable afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AssetTable.h"

namespace vantor::host {

// A command the page may invoke; returns the value to answer with, or throws
// CommandError to reject the call.
using CommandHandler = std::function<nlohmann::json(const nlohmann::json& args)>;

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A shell plug-in: a script run in every document and the commands it calls,
// invoked as "plugin:<name>|<command>".
struct Plugin {
  std::string name;
  std::string pageScript;
  std::map<std::string, CommandHandler> commands;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 1280.0;
  double height = 720.0;
  bool resizable = true;
  bool fileDropEnabled = true;
};

struct AppContext {
  std::string identifier;
  std::string productName;
  std::string version;
  WindowConfig window;
  assets::AssetTable assets;
  std::vector<Plugin> plugins;
  std::map<std::string, CommandHandler> commands;

  // The handler for an invoke name: "greet" or "plugin:opener|open"; nullptr
  // for names nobody registered.
  const CommandHandler* findCommand(const std::string& name) const;
};

// Collects plug-ins and commands, then builds the context.
class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& commands(std::map<std::string, CommandHandler> commands);
  // Throws std::runtime_error when the embedded assets cannot form a player.
  AppContext build(assets::AssetTable assets, std::string productName) const;

 private:
  std::vector<Plugin> plugins_;
  std::map<std::string, CommandHandler> commands_;
};

inline constexpr char kAppIdentifier[] = "com.vantor.player";
inline constexpr char kAppVersion[] = "1.0.0";
inline constexpr std::size_t kContextThreadStack = 8u << 20;

// Runs `build` on a new thread with an 8 MiB stack and returns its result.
// Throws ThreadError when the thread cannot be created; rethrows what
// `build` threw.
struct ThreadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
AppContext buildOnContextThread(const std::function<AppContext()>& build);

}  // namespace vantor::host
