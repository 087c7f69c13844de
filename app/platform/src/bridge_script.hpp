// The page bridge, injected at document start into the top frame of every web view.
#pragma once

namespace darsk::app::gtk {

// The name of the script message handler the bridge posts commands to.
inline constexpr const char* kMessageHandler = "darsk";
// The script world of the handler and its relay. WebKit does not tell which frame posted a
// message, and a handler of the page's own world is reachable from every frame, embedded
// documents of other origins included; a handler of a world of our own is reachable only by
// scripts injected into that world, and the relay is injected into the top frame alone.
inline constexpr const char* kBridgeWorld = "darsk-bridge";

// Defines window.__DARSK__ = {invoke, listen} (frozen, non-writable, non-configurable) and the
// shell's event entry window.__darskEmit(name, jsonText). A command is posted as the JSON text
// {"command": name, "args": value}; the shell answers with the JSON text {"ok":true,"value":v} or
// {"ok":false,"error":text}, which the bridge turns into a resolved or rejected promise (the
// rejection value is the plain text).
extern const char* const kBridgeScript;

// The relay, in the world kBridgeWorld of the top frame: takes the bridge's calls from the
// document event "darsk:invoke" (detail: the JSON text {"id", "message"}), posts each message
// to the handler and answers with the event "darsk:reply" (detail: {"id", "posted", "raw" or
// "error"}). Both scripts share only the document, never a script object.
extern const char* const kRelayScript;

// The body run by the shell for each event, with the arguments `name` and `payload` (JSON text).
extern const char* const kEmitCall;

}  // namespace darsk::app::gtk
