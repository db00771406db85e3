// Register model of the simulated camera: the 32-bit registers and the text
// and block registers, with the values a freshly started camera shows.
//
// Not thread-safe: the server guards its one instance with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "mv_cs_msg.h"

namespace cssim {

class RegisterModel {
 public:
  // Every register of the program's register table with a camera default.
  RegisterModel();

  // 32-bit registers. Every address is one; never set reads as 0.
  uint32_t reg(uint32_t addr) const;
  void set_reg(uint32_t addr, uint32_t value);

  // Block registers (texts included). block() returns the full contents, or
  // nothing for an address that is not a block register. set_block() on a
  // known block fits the bytes to its length (zero-filled or cut); on any
  // other address it creates a readable, writable block of that length
  // (nothing for no bytes).
  bool is_block(uint32_t addr) const;
  std::vector<uint8_t> block(uint32_t addr) const;
  void set_block(uint32_t addr, std::vector<uint8_t> bytes);

  // A block read of `count` bytes as a client asks for it: returns the GEV
  // status and, on success, the first min(count, length) bytes in `out`.
  uint16_t read_block(uint32_t addr, size_t count, std::vector<uint8_t>& out) const;
  // A block write from a client: the bytes replace the start of the
  // register and the rest of it is cleared, as a camera stores a new text.
  uint16_t write_block(uint32_t addr, const uint8_t* data, size_t len);
  // Status a client block write would get, without changing anything.
  uint16_t check_block_write(uint32_t addr, size_t len) const;

 private:
  struct Block {
    std::vector<uint8_t> bytes;  // always the register's full length
    bool readable;
    bool writable;
  };
  void add_text(uint32_t addr, size_t length, const char* text, bool writable);
  void add_pattern(uint32_t addr, size_t length, const char* tag, bool writable);

  std::map<uint32_t, uint32_t> regs_;
  std::map<uint32_t, Block> blocks_;
};

}  // namespace cssim
