// The page bridge, injected at document start into the top frame of every web view.
#pragma once

namespace darsk::app::gtk {

// The name of the script message handler the bridge posts commands to.
inline constexpr const char* kMessageHandler = "darsk";

// Defines window.__DARSK__ = {invoke, listen} (frozen, non-writable, non-configurable) and the
// shell's event entry window.__darskEmit(name, jsonText). A command is posted as the JSON text
// {"command": name, "args": value}; the shell answers with the JSON text {"ok":true,"value":v} or
// {"ok":false,"error":text}, which the bridge turns into a resolved or rejected promise (the
// rejection value is the plain text).
extern const char* const kBridgeScript;

// The body run by the shell for each event, with the arguments `name` and `payload` (JSON text).
extern const char* const kEmitCall;

}  // namespace darsk::app::gtk
