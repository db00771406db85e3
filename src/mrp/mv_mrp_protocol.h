// "mv-mrp-protocol": the register protocol's lws table entry and callback.
//
// Browser clients send JSON load and store requests; each is parsed into
// one of four request slots of the connection and answered with one text
// message per writable callback.
#pragma once

#include <libwebsockets.h>

// Fills `entry` with the protocol's table entry (name, callback, session
// size, 4096-byte receive buffer). Returns false when `entry` is null.
bool mrp_protocol_entry(lws_protocols* entry);

// True while some connection of the protocol holds a parsed request whose
// response has not been written: only then does the service loop need to
// ask for writable callbacks on the protocol's connections.
bool mrp_responses_waiting();

int callback_mrp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
