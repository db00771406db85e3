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

// True while some connection of the protocol has a request to hand to the
// Camera Server worker or a finished one to answer: only then does the
// service loop need to ask for writable callbacks on the protocol's
// connections. A request being worked on wakes the loop (service_wake)
// when it is done.
bool mrp_responses_waiting();

int callback_mrp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
