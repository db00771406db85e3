/*
 * Gates register access on a connection state kept here. connect() stores the address and port,
 * starts the client through cs_init and records the outcome; the register methods forward to the
 * client only while that state is LINK_CONNECTED, and disconnect() stops the client and ends
 * forwarding.
 */
#include "mv_cs_link.h"

#include <cstdio>
#include <cstring>

#include "mv_metrics.h"

namespace {
CameraServerLink g_link;
}

CameraServerLink* CameraServerLink::instance() { return &g_link; }

CameraServerLink::~CameraServerLink() { disconnect(); }

int CameraServerLink::connect(const char* address, int port) {
  if (port != 0) port_ = static_cast<uint16_t>(port);
  int ok = 0;
  if (!address) {
    ok = cs_init(address_, port_);
  } else if (std::strcmp(address, "l") == 0) {
    name_ = "Local Connection";
    address_ = 0;
    // With both fields zeroed, a later connect(nullptr, 0) selects the local transport again.
    port_ = 0;
    ok = cs_init(0, 0);
  } else {
    name_ = address;
    // Locals keep a partial match such as "10.0" from altering address_.
    unsigned char a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(address, "%hhu.%hhu.%hhu.%hhu", &a, &b, &c, &d) == 4)
      address_ = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
    // Anything else (a host name, empty text) leaves the address as it
    // was: 0 selects the local transport.
    ok = cs_init(address_, port_);
  }
  state_ = ok == 1 ? LINK_CONNECTED : LINK_FAILED;
  mv_metrics::cs_link(state_ == LINK_CONNECTED);
  return state_;
}

void CameraServerLink::disconnect() {
  // Makes repeated calls harmless, including the destructor's after an explicit disconnect.
  if (state_ != LINK_CONNECTED) return;
  cs_destroy();
  state_ = LINK_IDLE;
  mv_metrics::cs_link(false);
}

int CameraServerLink::get_reg_l(int reg, int* value) {
  return is_connected() ? cs_get_reg_l(reg, value) : 0;
}

int CameraServerLink::set_reg_l(int reg, int value, int* status) {
  return is_connected() ? cs_set_reg_l(reg, value, status) : 0;
}

int CameraServerLink::read_array(int reg, void* buf, int len) {
  return is_connected() ? cs_read_array(reg, buf, static_cast<uint16_t>(len)) : 0;
}

int CameraServerLink::write_array(int reg, const void* data, uint16_t len) {
  return is_connected() ? cs_write_array(reg, data, len) : 0;
}
