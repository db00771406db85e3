// The program's one Camera Server connection.
//
// Turns the address text of the command line into the client's transport
// (local UNIX-domain socket or UDP to a host), records whether the client
// runs, and offers the register operations as methods that do nothing
// (return 0) unless it does. All of the program's register work (the
// register protocol's loads and stores, the control privilege, the status
// polling, live view's and playback's camera state reads and local-stream
// switching) goes through these methods; the client's own subscription
// upkeep and the event callbacks' registration (cs_register_callback) are
// the client's.
#pragma once

#include <cstdint>
#include <string>

#include "mv_cs_client.h"

enum : int { LINK_IDLE = 0, LINK_CONNECTED = 1, LINK_FAILED = 2 };

class CameraServerLink {
 public:
  static constexpr uint16_t DEFAULT_PORT = 3956;  // GVCP control port

  // The program's instance: a static constructed before main and destroyed
  // after it; never null.
  static CameraServerLink* instance();

  CameraServerLink() = default;
  ~CameraServerLink();
  CameraServerLink(const CameraServerLink&) = delete;
  CameraServerLink& operator=(const CameraServerLink&) = delete;

  // `address`: "l" for the local transport, a dotted IPv4 quad (text after
  // the fourth number is ignored), anything else keeps the stored address.
  // `port`: 0 keeps the stored port. Returns the new state.
  int connect(const char* address, int port);
  void disconnect();
  bool is_connected() const { return state_ == LINK_CONNECTED; }

  int get_reg_l(int reg, int* value);
  int set_reg_l(int reg, int value, int* status);
  int read_array(int reg, void* buf, int len);
  int write_array(int reg, const void* data, uint16_t len);

  const std::string& name() const { return name_; }
  uint32_t address() const { return address_; }
  uint16_t port() const { return port_; }
  int state() const { return state_; }

 private:
  std::string name_;
  uint32_t address_ = 0;  // host byte order; 0: local transport
  uint16_t port_ = DEFAULT_PORT;
  int state_ = LINK_IDLE;
};
