/*
 * Builds the application context and resolves invoke names to handlers. AppBuilder gathers
 * plug-ins and native commands. build copies them into a fresh context once the asset table is
 * known to hold a page. buildOnContextThread runs such a build on a dedicated large-stack thread,
 * waits for it, and returns its result or rethrows its exception to the caller.
 */
#include "AppContext.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace vantor::host {

// Exact names are tried first, so a command registered literally as "plugin:x|y" shadows plug-in
// x.
const CommandHandler* AppContext::findCommand(const std::string& name) const {
  if (auto it = commands.find(name); it != commands.end()) return &it->second;
  constexpr std::string_view prefix = "plugin:";
  if (name.rfind(prefix, 0) != 0) return nullptr;
  // The first '|' splits the name: "plugin:opener|open" gives plug-in "opener" and command "open".
  auto bar = name.find('|');
  if (bar == std::string::npos) return nullptr;
  std::string pluginName = name.substr(prefix.size(), bar - prefix.size());
  std::string command = name.substr(bar + 1);
  for (const Plugin& p : plugins)
    if (p.name == pluginName)
      if (auto it = p.commands.find(command); it != p.commands.end()) return &it->second;
  return nullptr;
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::commands(std::map<std::string, CommandHandler> commands) {
  commands_ = std::move(commands);
  return *this;
}

AppContext AppBuilder::build(assets::AssetTable assets, std::string productName) const {
  if (!assets.find("/index.html"))
    throw std::runtime_error("the embedded asset table holds no /index.html");
  AppContext ctx;
  ctx.identifier = kAppIdentifier;
  // An empty name falls back to "Vantor Player", which also becomes the window title.
  ctx.productName = productName.empty() ? "Vantor Player" : productName;
  ctx.version = kAppVersion;
  ctx.window.title = ctx.productName;
  ctx.assets = std::move(assets);
  ctx.plugins = plugins_;
  ctx.commands = commands_;
  return ctx;
}

namespace {

struct ThreadJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  std::exception_ptr error;
};

void* runJob(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

AppContext buildOnContextThread(const std::function<AppContext()>& build) {
  ThreadJob job{&build, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &runJob, &job);
  pthread_attr_destroy(&attr);
  // pthread calls return error numbers instead of setting errno; a failed stack-size set also ends
  // here without a thread.
  if (rc != 0) throw ThreadError(std::strerror(rc));
  pthread_setname_np(thread, "gen-context");
  // Joining before returning keeps job and build alive for the thread's whole run; result is
  // engaged whenever no error was caught.
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(*job.result);
}

}  // namespace vantor::host
