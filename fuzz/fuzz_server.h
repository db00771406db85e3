// The in-process server of the fuzz targets that speak to it over a socket:
// the Camera Server simulator on a private socket, the program's link to
// it, its protocol table in a real lws context on a loopback port, and a
// service thread running the program's loop. Started once per process and
// stopped at exit, in the program's order. A target adds what it needs
// through the hooks (the door adds its checks and mounts).
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cs_sim_server.h"
#include "fuzz_support.h"
#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mv_download_protocol.h"
#include "mv_jpeg_http.h"
#include "mv_liveview_protocol.h"
#include "mv_mrp_listener.h"
#include "mv_mrp_work.h"
#include "mv_playback_protocol.h"
#include "mv_protocol_set.h"
#include "mv_service_wake.h"

namespace fuzzsupport {

struct ServerHooks {
  // Before the context is made, with the table attached: adds to `info`.
  std::function<void(lws_context_creation_info& info)> configure;
  // After the context exists and the loop can be woken, before it runs.
  std::function<void()> started;
  // After the service thread is joined, before the context goes.
  std::function<void()> stopping;
};

namespace server_detail {

struct State {
  cssim::CameraServerSim* sim = nullptr;  // stopped at exit, never deleted
  lws_context* ctx = nullptr;
  int port = -1;
  std::atomic<bool> stop{false};
  std::thread* service = nullptr;  // owner: stop_server (at exit)
  ServerHooks hooks;
};

inline State& state() {
  static State* s = new State;  // read by the exit handler: never destroyed
  return *s;
}

inline void service_loop() {
  State& st = state();
  const ProtocolSet& protocols = *ProtocolSet::instance();
  while (!st.stop.load()) {
    protocols.kick_writable(st.ctx);
    protocols.download()->process_consumer();
    protocols.playback()->process_consumer();
    protocols.live_view()->process_consumer();
    jpeg_http_step();
    if (lws_service(st.ctx, 0) < 0) break;
  }
}

inline void stop_server() {
  State& st = state();
  st.stop.store(true);
  if (st.ctx != nullptr) lws_cancel_service(st.ctx);
  if (st.service != nullptr) st.service->join();
  if (st.hooks.stopping) st.hooks.stopping();
  cs_unregister_callback(mrp_on_register_event, nullptr);
  ProtocolSet::instance()->live_view()->unregister_events();
  ProtocolSet::instance()->playback()->unregister_events();
  service_wake_detach(st.ctx);
  lws_context_destroy(st.ctx);
  CameraServerLink::instance()->disconnect();
  st.sim->stop();
}

inline void start_camera_server() {
  State& st = state();
  cssim::SimOptions o;
  o.unix_path = private_dir() + "/cs.sock";
  o.udp_port = -1;
  o.record = false;
  st.sim = new cssim::CameraServerSim(o);
  if (!st.sim->start()) std::abort();
  cs_settings s;
  s.server_path = o.unix_path;
  s.client_path = private_dir() + "/client.sock";
  s.recv_timeout_ms = 200;
  s.problem_pause_ms = 1;
  s.notify_retry_ms = 1;
  cs_set_settings(s);
  if (CameraServerLink::instance()->connect("l", 0) != LINK_CONNECTED) std::abort();
}

}  // namespace server_detail

// Starts the server (aborting on any failure) and returns its port.
inline int start_server(ServerHooks hooks = {}) {
  server_detail::State& st = server_detail::state();
  st.hooks = std::move(hooks);
  server_detail::start_camera_server();
  mrp_set_lock_retry_pause_ms(0);
  if (ProtocolSet::instance()->create() != ProtocolSet::CREATED) std::abort();
  jpeg_http_attach(ProtocolSet::instance()->live_view());

  lws_set_log_level(0, nullptr);
  lws_context_creation_info info{};
  info.port = 0;
  info.iface = "127.0.0.1";
  ProtocolSet::instance()->attach(&info);
  info.gid = -1;
  info.uid = -1;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  if (st.hooks.configure) st.hooks.configure(info);
  st.ctx = lws_create_context(&info);
  if (st.ctx == nullptr) std::abort();
  st.port = lws_get_vhost_listen_port(lws_get_vhost_by_name(st.ctx, "default"));
  if (st.port <= 0) std::abort();
  // What the program's threads wake is this loop (lws_cancel_service
  // without the program's wake-up eventfd).
  service_wake_attach(st.ctx, nullptr);
  if (st.hooks.started) st.hooks.started();
  cs_register_callback(mrp_on_register_event, nullptr);
  ProtocolSet::instance()->live_view()->register_events();
  ProtocolSet::instance()->playback()->register_events();
  st.service = new std::thread(server_detail::service_loop);
  std::atexit(server_detail::stop_server);
  return st.port;
}

}  // namespace fuzzsupport
