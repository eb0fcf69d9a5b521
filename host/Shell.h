// The platform's desktop web-view shell: owns the window, the web view, the
// application origin's request handler and the page-to-host bridge.
#pragma once

#include <memory>

#include "AppContext.h"

namespace vantor::host {

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens the window and runs the event loop until it is closed. Throws
  // std::runtime_error when the shell cannot start.
  virtual void run(const AppContext& context) = 0;
  // Opens a URI with the desktop's default handler (never through a shell).
  virtual void openWithDefaultHandler(const std::string& uri) = 0;
};

// The shell of this platform.
std::unique_ptr<Shell> createPlatformShell();

// The page script that forwards console output, uncaught errors and
// unhandled rejections to the host, and defines the invoke bridge.
const char* bridgePageScript();

}  // namespace vantor::host
