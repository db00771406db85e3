// Waking the service loop (the thread blocked in lws_service) from another
// thread or from a signal handler.
//
// lws_cancel_service wakes it too, but first logs through lws's single
// formatting buffer, which every lws log line shares without a lock: called
// beside a line the service thread is logging (another thread, or a signal
// handler that interrupted it) it can replace that line's text. A context
// attached here is woken through an eventfd that lws watches instead: one
// write(2), no lws call, no log, safe in a signal handler.
//
// The eventfd belongs to this module (made by service_wake_attach, closed
// by service_wake_detach); its watch is bound to a table entry of its own,
// SERVICE_WAKE_PROTOCOL (service_wake_entry), whose callback empties it.
// What the service thread does once woken is the service loop's: it runs
// its per-pass steps after every lws_service that returns.
//
// Threads: service_wake_attach, service_wake_detach and
// service_wake_drain on the context's service thread; service_wake on any
// thread and in signal handlers. The table of attached contexts is
// lock-free (atomics only), so a handler never waits for a lock.
#pragma once

#include <libwebsockets.h>

// The name of the wake-up watch's table entry. Not a sub-protocol: a
// client that names it in Sec-WebSocket-Protocol is refused.
inline constexpr char SERVICE_WAKE_PROTOCOL[] = "mv-service-wake";

// Fills `entry` (a slot of the lws protocol table, which must outlive the
// context) with the wake-up watch's entry: SERVICE_WAKE_PROTOCOL and
// callback_service_wake.
void service_wake_entry(lws_protocols* entry);

// The entry's callback: empties the eventfd when it is readable, refuses
// every WebSocket connection that asks for the entry, 0 otherwise.
int callback_service_wake(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// Watches a new eventfd in `ctx`'s default vhost; its wsi is bound to the
// vhost protocol named `protocol` (SERVICE_WAKE_PROTOCOL in the program),
// whose callback must pass LWS_CALLBACK_RAW_RX_FILE to service_wake_drain
// and return 0 for the other LWS_CALLBACK_RAW_*_FILE reasons. With
// `protocol` null no eventfd is made and `ctx` is woken with lws_cancel_service (a test's context,
// which logs nothing). False (nothing attached: service_wake(ctx) falls
// back to lws_cancel_service, service_wake() does not reach `ctx`) when
// lws or the system refuses.
bool service_wake_attach(lws_context* ctx, const char* protocol);

// Forgets `ctx` and closes the eventfd; before lws_context_destroy, and
// after every thread that may wake `ctx` has let go of it.
void service_wake_detach(lws_context* ctx);

// Wakes `ctx`'s service loop: through its eventfd when attached, else with
// lws_cancel_service. Keeps errno.
void service_wake(lws_context* ctx);

// Wakes the service loop of every attached context: what a thread calls
// that has something for "the" service loop and no context of its own to
// name. Keeps errno.
void service_wake();

// Empties the eventfd that `wsi` (the watch, on LWS_CALLBACK_RAW_RX_FILE)
// watches, so the loop sleeps again.
void service_wake_drain(lws* wsi);
