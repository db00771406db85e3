#pragma once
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
// Threads: service_wake_attach, service_wake_detach and
// service_wake_drain on the context's service thread; service_wake on any
// thread and in signal handlers. The table of attached contexts is
// lock-free (atomics only), so a handler never waits for a lock.

struct lws;
struct lws_context;

// Watches a new eventfd in `ctx`'s default vhost; its wsi is bound to the
// vhost protocol named `protocol`, whose callback must pass
// LWS_CALLBACK_RAW_RX_FILE to service_wake_drain and return 0 for the
// other LWS_CALLBACK_RAW_*_FILE reasons. With `protocol` null no eventfd
// is made and `ctx` is woken with lws_cancel_service (a test's context,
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
