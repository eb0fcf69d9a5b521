# Turns the page scripts into a header of string constants.
file(READ "${SRC_DIR}/link-opener.js" opener)
file(READ "${SRC_DIR}/bridge.js" bridge)
file(WRITE "${OUT}.tmp"
  "// Generated from host/scripts: the scripts the shell runs in every document.\n#pragma once\n"
  "inline constexpr char kLinkOpenerScript[] = R\"JS(${opener})JS\";\n"
  "inline constexpr char kBridgeScript[] = R\"JS(${bridge})JS\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
