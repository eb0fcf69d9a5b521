// The player executable: builds its application context on a start-up thread,
// then runs the platform's web-view shell until the window is closed.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "AppContext.h"
#include "Commands.h"
#include "EmbeddedAssets.h"
#include "Shell.h"

using namespace vantor::host;

int main() {
  std::unique_ptr<Shell> shell = createPlatformShell();
  AppBuilder builder;
  // The launcher captures shell by reference, which stays valid because shell lives until main
  // returns.
  builder.plugin(linkOpenerPlugin([&shell](const std::string& uri) {
    shell->openWithDefaultHandler(uri);
  }));
  builder.commands(nativeCommands());

  AppContext context;
  try {
    // Capturing builder by reference is sound because buildOnContextThread joins its thread before
    // returning.
    context = buildOnContextThread([&builder] {
      return builder.build(vantor::assets::embeddedAssetTable(),
                           std::string(vantor::assets::embeddedProductName()));
    });
  } catch (const ThreadError& e) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", e.what());
    // Every start-up or run failure prints to stderr and exits with status 101.
    return 101;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the generated context: %s\n", e.what());
    return 101;
  }

  try {
    shell->run(context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running application: %s\n", e.what());
    return 101;
  }
  return 0;
}
