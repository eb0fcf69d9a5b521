/*
 * Returns the bridge page script text, kBridgeScript, to the shell.
 */
#include "PageScripts.h"
#include "Shell.h"

namespace vantor::host {

const char* bridgePageScript() { return kBridgeScript; }

}  // namespace vantor::host
